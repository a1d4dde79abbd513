/*
 * Checks the text of a configuration document against one static table of dotted key paths. The
 * two text checks parse the text afresh through LoadMap, share no state and can run in either
 * order. They work in opposite directions: FindUnknownKeys walks the document and looks its keys
 * up in the table, while FindValueProblems walks the table and looks its paths up in the document.
 * The first passes a key it cannot place to Nearest for a suggestion; the second compares the
 * shape and presence of values, not their meaning. Both get an undefined node instead of an
 * exception when the text does not parse.
 */
#include "config/known_keys.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>

namespace rampart::config {
namespace {

// Row order matters in two ways: FindValueProblems reports in this order, and Nearest keeps the
// earlier of two equally near keys unless the parent decides. A record needs its own row besides
// its members' rows, because Walk goes into a mapping only when the key itself is listed as
// kRecord. The columns follow the field order of KnownKey, so a row that ends early leaves the
// remaining fields at their defaults; a row without kSecret is therefore not a secret.
constexpr KnownKey kKnownKeys[] = {
    {"loglevel", KeyKind::kInt, false, "int8", "0",
     "minimum level of the process logger: -1 debug, 0 info, 1 warn, 2 error, 3 dpanic, 4 panic, 5 "
     "fatal"},
    {"name", KeyKind::kText, true, "text", "empty",
     "the RPC service name (server name and Nacos service name); required"},
    {"smtp_port", KeyKind::kText, true, "text", "empty",
     "port of the SMTP listener, on `smtp_bind` (default every address); empty: a port the kernel "
     "picks"},
    {"http_port", KeyKind::kText, true, "text", "empty",
     "port of the health-check and metrics listener, on `http_bind` (default every address); "
     "empty: a port the kernel picks"},
    {"rivet_addr", KeyKind::kText, true, "text", "empty",
     "RPC listen address, host:port (exactly one \":\"); an empty host or 0.0.0.0 stands for the "
     "host's first non-loopback IPv4 address, which is listened on and registered in Nacos; "
     "required"},
    {"rivet_max_frame", KeyKind::kInt, false, "integer (bytes)", "16777216 (16 MiB)",
     "largest RPC frame accepted, 12 to 4294967296 (4 GiB, the frame format's own limit); a "
     "connection that announces a larger frame is closed as soon as the length has arrived, with "
     "\"rivet.server.serveTransport: failed to read request: message length N exceeds the limit of "
     "M bytes\""},
    {"rivet_allow", KeyKind::kList, false, "list of text", "none",
     "networks (CIDRs such as `10.0.0.0/8`, `::1/128`; a bare address is one host) whose RPC "
     "connections are accepted; empty: every peer. Other connections, heartbeats included, are "
     "closed at accept (see Ban lifecycle). An entry that is not a network stops `rampartctl "
     "check-config` and the start with `config rivet_allow: invalid network: ENTRY`"},
    {"rivet_tokens", KeyKind::kList, false, "list of records", "none",
     "callers of `IPDisable`, each `{name, token}` or `{name, token_file}` (the file's first "
     "line); with entries every call must carry the metadata pair `authorization: Bearer <token>` "
     "of one of them, else it gets the error reply \"unauthorized\" (see Ban lifecycle: Safety). "
     "Tokens are never logged"},
    {"mails", KeyKind::kMap, false, "map text → text", "none",
     "recipient mailbox → webhook URL its alerts are posted to"},
    {"smtp_username", KeyKind::kText, false, "text", "empty",
     "the only user name SMTP AUTH accepts; empty refuses every login (sending without AUTH stays "
     "allowed)"},
    {"smtp_password", KeyKind::kText, false, "text", "empty",
     "its password; never logged", kSecret},
    {"smtp_tls_cert", KeyKind::kText, false, "text", "empty",
     "PEM file with the server certificate (chain) for STARTTLS; STARTTLS is offered only when "
     "this and `smtp_tls_key` are both set"},
    {"smtp_tls_key", KeyKind::kText, false, "text", "empty",
     "PEM file with the private key of `smtp_tls_cert` (unencrypted)"},
    {"smtp_require_tls", KeyKind::kBool, false, "bool", "false",
     "refuse AUTH and MAIL until the client has issued STARTTLS; without the two files it stops "
     "the start"},
    {"smtp_allow", KeyKind::kList, false, "list of text", "none",
     "networks (CIDRs) whose SMTP connections are served; others get `554 5.7.1 Access denied` at "
     "connection and are closed; empty: every peer"},
    {"smtp_require_auth", KeyKind::kBool, false, "bool", "false",
     "MAIL before a successful AUTH gets `530 5.7.0 Authentication required`"},
    {"webhook_secret", KeyKind::kText, false, "text", "empty",
     "signs every alert POST with `X-Rampart-Signature` (see Mail relay: Safety); empty: unsigned; "
     "never logged", kSecret},
    {"smtp_bind", KeyKind::kText, false, "text", "empty",
     "IP address the SMTP listener binds (`127.0.0.1`, `::1`); empty: every local address"},
    {"http_bind", KeyKind::kText, false, "text", "empty",
     "IP address the HTTP listener binds; empty: every local address. `127.0.0.1` keeps `/test`, "
     "`/ready` and `/metrics` off the network"},
    {"worker_count", KeyKind::kInt, false, "int", "1",
     "Kafka messages handled at the same time, one thread each; 1 to 10000"},
    {"kafka", KeyKind::kRecord, true},
    {"kafka.brokers", KeyKind::kList, true, "list of text", "none",
     "broker addresses, host:port; the `kafka` record is required"},
    {"kafka.groupid", KeyKind::kText, true, "text", "empty",
     "consumer group id"},
    {"kafka.topic", KeyKind::kList, true, "list of text", "none",
     "topics to consume"},
    {"kafka.dead_letter_topic", KeyKind::kText, false, "text", "empty",
     "topic the login messages whose records the log service refuses for good go to, before their "
     "offsets are committed (see Delivery guarantees); empty: counted and logged only"},
    {"kafka.security_protocol", KeyKind::kText, false, "text", "`plaintext`",
     "how the brokers are reached: `plaintext`, `ssl`, `sasl_plaintext`, `sasl_ssl`"},
    {"kafka.sasl_mechanism", KeyKind::kText, false, "text", "empty",
     "`PLAIN`, `SCRAM-SHA-256` or `SCRAM-SHA-512`; required with a `sasl_*` protocol"},
    {"kafka.sasl_username", KeyKind::kText, false, "text", "empty",
     "SASL user; required with a `sasl_*` protocol"},
    {"kafka.sasl_password", KeyKind::kText, false, "text", "empty",
     "SASL password (or `kafka.sasl_password_file`); never logged", kSecret},
    {"kafka.ssl_ca_file", KeyKind::kText, false, "text", "empty",
     "CA bundle (PEM) the brokers' certificates must chain to; empty: the system's store"},
    {"kafka.ssl_cert_file", KeyKind::kText, false, "text", "empty",
     "client certificate (PEM) for mutual TLS; needs `kafka.ssl_key_file`"},
    {"kafka.ssl_key_file", KeyKind::kText, false, "text", "empty",
     "its private key (PEM, unencrypted)"},
    {"kafka.ssl_verify_hostname", KeyKind::kBool, false, "bool", "true",
     "the broker's certificate must name the host dialled; false only for test clusters"},
    {"kafka.client_options", KeyKind::kMap, false, "map text → text", "none",
     "further librdkafka properties (`client.id`, `socket.keepalive.enable`, `sasl.oauthbearer.*`, "
     "…), set after rampart's own; those the delivery guarantees rest on are refused (see Kafka "
     "client options in configuration.md)"},
    {"sls", KeyKind::kRecord, true},
    {"sls.name", KeyKind::kText, true, "text", "empty",
     "log-service project name; the `sls` record is required"},
    {"sls.endpoint", KeyKind::kText, true, "text", "empty",
     "the project's endpoint (`host[:port]`, or an `http://` or `https://` URL)"},
    {"sls.access_key_id", KeyKind::kText, true, "text", "empty",
     "access key id"},
    {"sls.access_key_secret", KeyKind::kText, true, "text", "empty",
     "access key secret; never logged", kSecret},
    {"sls.source", KeyKind::kText, false, "text", "empty",
     "ignored: replaced at start by the host's first non-loopback IPv4 address"},
    {"redis", KeyKind::kRecord, false},
    {"redis.addr", KeyKind::kText, false, "text", "empty",
     "Redis address, host:port; empty means 127.0.0.1:6379"},
    {"redis.password", KeyKind::kText, false, "text", "empty",
     "Redis password; empty sends no AUTH; never logged", kSecret},
    {"redis.dbindex", KeyKind::kInt, false, "int", "0",
     "database index"},
    {"redis.pool_size", KeyKind::kInt, false, "int", "0",
     "connection pool size; 0 means 10 per hardware thread; negative is refused"},
    {"redis.username", KeyKind::kText, false, "text", "empty",
     "ACL user: `AUTH <username> <password>`; empty logs in as the `default` user with the "
     "password alone"},
    {"redis.tls", KeyKind::kBool, false, "bool", "false",
     "TLS to Redis (and to the sentinels); the other `tls_` keys are refused without it"},
    {"redis.tls_ca_file", KeyKind::kText, false, "text", "empty",
     "CA the server's certificate must chain to; empty: the system's CA store"},
    {"redis.tls_cert_file", KeyKind::kText, false, "text", "empty",
     "our certificate, for servers that ask for one (mutual TLS); with `redis.tls_key_file`: both "
     "or neither"},
    {"redis.tls_key_file", KeyKind::kText, false, "text", "empty",
     "the key of `redis.tls_cert_file`; both or neither"},
    {"redis.tls_server_name", KeyKind::kText, false, "text", "empty",
     "the name (or IP) the server's certificate must carry; empty: the host dialled"},
    {"redis.sentinels", KeyKind::kList, false, "list of text", "none",
     "sentinel addresses, host:port; the master is the one they name (see Sentinel in Deploying); "
     "refused together with `redis.addr`"},
    {"redis.master_name", KeyKind::kText, false, "text", "empty",
     "the master's name in the sentinels; required with `redis.sentinels`"},
    {"redis.sentinel_username", KeyKind::kText, false, "text", "empty",
     "AUTH user towards the sentinels"},
    {"redis.sentinel_password", KeyKind::kText, false, "text", "empty",
     "AUTH password towards the sentinels (or `redis.sentinel_password_file`); never logged", kSecret},
    {"redis.wait_replicas", KeyKind::kInt, false, "int", "1 with sentinels, else 0",
     "behind sentinels, the replicas a write waits for (`WAIT`, 250 ms; at most as many as the "
     "master has); see During a failover in Deploying; 0: the master's answer is enough"},
    {"nacos", KeyKind::kRecord, false},
    {"nacos.namespaceid", KeyKind::kText, false, "text", "empty",
     "Nacos namespace id"},
    {"nacos.ip", KeyKind::kText, false, "text", "empty",
     "Nacos server address"},
    {"nacos.port", KeyKind::kInt, false, "uint64", "0",
     "Nacos server port"},
    {"nacos.scheme", KeyKind::kText, false, "text", "`http`",
     "`http` or `https`"},
    {"nacos.context_path", KeyKind::kText, false, "text", "`/nacos`",
     "where the server's API lives"},
    {"nacos.tls_ca_file", KeyKind::kText, false, "text", "empty",
     "CA bundle (PEM) for `https`; empty: the system's store"},
    {"nacos.username", KeyKind::kText, false, "text", "empty",
     "with `nacos.password`: log in (`POST <context_path>/v1/auth/users/login`) before registering "
     "and send the token on every call; empty: anonymous"},
    {"nacos.password", KeyKind::kText, false, "text", "empty",
     "its password (or `nacos.password_file`); never logged", kSecret},
    {"decisions", KeyKind::kRecord, false, "record", "absent",
     "turns the decisions ledger on (see Ban lifecycle); absent: no ledger, Redis sees exactly the "
     "plain HMSETs"},
    {"decisions.prefix", KeyKind::kText, false, "text", "`rampart:`",
     "prefix of every Redis key the ledger owns"},
    {"decisions.ban_ttl", KeyKind::kText, false, "duration", "0",
     "how long a decision's bans last (`90s`, `30m`, `12h`, `7d`; a bare number is seconds); 0: "
     "for ever"},
    {"decisions.never_ban", KeyKind::kList, false, "list of text", "none",
     "device codes never banned (besides the Redis set `<prefix>never_ban`)"},
    {"decisions.expiry_check", KeyKind::kText, false, "duration", "`1s`",
     "how often each instance looks for expired decisions; must be above 0"},
    {"decisions.max_devices", KeyKind::kInt, false, "int", "0",
     "most devices one `IPDisable` may ban (never-banned ones not counted); a call that would ban "
     "more writes nothing and gets an error reply; 0: no cap"},
    {"decisions.simulate", KeyKind::kBool, false, "bool", "false",
     "record every call as a simulated decision and write nothing to \"userweight\""},
    {"decisions.repeat_factor", KeyKind::kText, false, "number", "0",
     "a device banned again within `repeat_window` is banned for `ban_ttl` × factor^(its earlier "
     "bans in the window); 1 or less: off"},
    {"decisions.repeat_max_ttl", KeyKind::kText, false, "duration", "0",
     "upper bound of an escalated ban; 0: none"},
    {"decisions.repeat_window", KeyKind::kText, false, "duration", "0",
     "how long a device's earlier bans are remembered; 0: escalation off"},
    {"decisions.notify_url", KeyKind::kText, false, "text", "empty",
     "a JSON POST to this URL per `IPDisable` call and per lift; empty: none"},
};

// A linear scan with an exact, case-sensitive comparison of the whole dotted path. The pointer
// refers to the static table, so callers may keep it and must not free it.
const KnownKey* Find(std::string_view path) {
  for (const KnownKey& k : kKnownKeys) {
    if (k.path == path) return &k;
  }
  return nullptr;
}

// A secret key's "<key>_file" sibling: known, with the secret's shape.
const KnownKey* FindWithFileSiblings(std::string_view path) {
  // The exact match has to come first: `kafka.ssl_ca_file` ends in the suffix too but is a key in
  // its own right, and stripping it would leave `kafka.ssl_ca`, which the table does not list.
  if (const KnownKey* k = Find(path)) return k;
  if (!path.ends_with(kSecretFileSuffix)) return nullptr;
  // `redis.password_file` is cut to `redis.password`, whose row is a secret, so that row is
  // returned; its path is then the base key's, not the one asked for. `redis.addr_file` is cut to
  // `redis.addr`, which is no secret, so the result is null and the key counts as unknown.
  const KnownKey* base = Find(path.substr(0, path.size() - kSecretFileSuffix.size()));
  return base != nullptr && base->secret ? base : nullptr;
}

// The part after the last dot: "redis.addr" gives "addr", and "name", having no dot, comes back
// whole. The result is a view into the argument and lives no longer than the characters behind it.
std::string_view Leaf(std::string_view path) {
  size_t dot = path.rfind('.');
  return dot == std::string_view::npos ? path : path.substr(dot + 1);
}

// The part before the last dot: "redis.addr" gives "redis". A top-level key gives an empty view,
// which FindValueProblems uses to tell such keys from members of a record, and which makes two
// top-level keys count as having the same parent.
std::string_view Parent(std::string_view path) {
  size_t dot = path.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : path.substr(0, dot);
}

// Edit distance counting a swap of two neighbours as one edit.
size_t Distance(std::string_view a, std::string_view b) {
  // d[i][j] holds the distance between the first i bytes of a and the first j bytes of b, hence
  // the extra row and column for the empty prefix. Those are filled first, since turning an empty
  // prefix into one of n bytes takes n edits, and the main loop builds on them.
  std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
  for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      // The three candidates drop a byte of a, add a byte of b, or pair the two last bytes, which
      // is free when they are equal and one edit otherwise.
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      // The last two bytes are the same pair in reverse order, so one swap is added to the
      // distance before the pair. For "prot" and "port" this gives 1 where the three edits above
      // would give 2. The tests on i and j come first because the indices are unsigned and would
      // wrap below zero.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
      }
    }
  }
  return d[a.size()][b.size()];
}

// The known key whose last element is nearest to the unknown one's, within a
// third of its length (at least one edit); the same parent wins a tie.
std::optional<std::string> Nearest(std::string_view path) {
  const std::string_view leaf = Leaf(path);
  // Integer division: a leaf of 7 bytes gives 2, and one of 2 bytes gives 0, which max raises to 1
  // so that a short name can still get a suggestion.
  const size_t limit = std::max<size_t>(1, leaf.size() / 3);
  const KnownKey* best = nullptr;
  size_t best_distance = limit + 1;
  bool best_same_parent = false;
  for (const KnownKey& k : kKnownKeys) {
    // Only the last elements are compared, so a key put under the wrong record can still lead to
    // the right one.
    const size_t d = Distance(leaf, Leaf(k.path));
    const bool same_parent = Parent(k.path) == Parent(path);
    // For `nacos.passwod`, `redis.password` comes first in the table at distance 1.
    // `nacos.password` is also at distance 1, but shares the parent and so replaces it. Once the
    // best key has the same parent, only a strictly smaller distance displaces it.
    if (d < best_distance || (d == best_distance && same_parent && !best_same_parent)) {
      best = &k;
      best_distance = d;
      best_same_parent = same_parent;
    }
  }
  if (best == nullptr) return std::nullopt;
  return std::string(best->path);
}

// `prefix` is empty at the top level and otherwise ends in a dot, so that joining it with a key
// gives a path in the table's notation. Findings are appended to `out`, which the recursive calls
// share, and that keeps them in document order.
void Walk(const YAML::Node& map, const std::string& prefix, std::vector<UnknownKey>& out) {
  for (const auto& entry : map) {
    // YAML allows lists, mappings and null as keys; these have no text to build a path from and
    // are passed over.
    if (!entry.first.IsScalar()) continue;
    const std::string path = prefix + entry.first.Scalar();
    const KnownKey* known = FindWithFileSiblings(path);
    if (known == nullptr) {
      // The subtree is not entered, so a misspelt record gives one finding instead of one for each
      // member: `redsi` is reported once, with `redis` suggested.
      out.push_back({path, Nearest(path)});
      continue;
    }
    // A kMap such as `mails` is not entered because its keys are the operator's own. A record
    // whose value is not a mapping is skipped without a finding here; FindValueProblems reports
    // its shape.
    if (known->kind == KeyKind::kRecord && entry.second.IsMap()) Walk(entry.second, path + ".", out);
  }
}

// The node at `path`, or an undefined node when a step is missing.
YAML::Node At(const YAML::Node& root, std::string_view path) {
  // Copying a Node copies a handle to the same tree, so the result refers to the document itself
  // and not to a duplicate.
  YAML::Node node = root;
  while (!path.empty()) {
    size_t dot = path.find('.');
    std::string step(path.substr(0, dot));
    // A step into a scalar ends here with an undefined node: for `redis: 5`, looking up
    // `redis.addr` would otherwise subscript a scalar, which yaml-cpp answers with an exception.
    if (!node.IsMap()) return YAML::Node(YAML::NodeType::Undefined);
    // The const reference selects the lookup form of operator[], which does not add a missing key
    // to the document.
    const YAML::Node& current = node;
    YAML::Node next = current[step];
    if (!next) return next;
    // reset points this handle at the child. A plain assignment would instead change the node the
    // handle refers to, and so overwrite part of the caller's document.
    node.reset(next);
    // For "redis.addr" the first round leaves "addr" and the second leaves an empty view, which
    // ends the loop.
    path = dot == std::string_view::npos ? std::string_view() : path.substr(dot + 1);
  }
  return node;
}

// Returns null when the node fits, otherwise the words that complete "key X wants ...". Only the
// YAML shape is tested: a `worker_count` of "abc" is a scalar and passes. A null node would fit no
// kind, so the caller must sort it out beforehand.
const char* WantedShape(KeyKind kind, const YAML::Node& node) {
  switch (kind) {
    case KeyKind::kText:
    case KeyKind::kInt:
    case KeyKind::kBool: return node.IsScalar() ? nullptr : "a single value";
    case KeyKind::kList: return node.IsSequence() ? nullptr : "a list";
    case KeyKind::kMap:
    case KeyKind::kRecord: return node.IsMap() ? nullptr : "a mapping";
  }
  return nullptr;
}

bool Empty(const YAML::Node& node) {
  // The validity test has to come first, because a failed const lookup can yield an invalid node,
  // and asking that for its type throws.
  if (!node || node.IsNull()) return true;
  // Only the empty string counts as empty; "0" and "false" are values.
  if (node.IsScalar()) return node.Scalar().empty();
  return node.size() == 0;
}

// Bad YAML, an empty text and a top level that is a list or scalar all end in the same undefined
// node, so callers need a single test and cannot tell these cases apart.
YAML::Node LoadMap(const std::string& text) {
  try {
    YAML::Node root = YAML::Load(text);
    if (root.IsMap()) return root;
  } catch (const YAML::Exception&) {
  }
  return YAML::Node(YAML::NodeType::Undefined);
}

}  // namespace

// The span covers static storage and stays valid for the life of the program.
std::span<const KnownKey> KnownKeys() { return kKnownKeys; }

// Uses the exact lookup: `redis.password_file` gives null here although FindUnknownKeys accepts
// it.
const KnownKey* FindKnownKey(std::string_view path) { return Find(path); }

std::vector<UnknownKey> FindUnknownKeys(const std::string& text) {
  std::vector<UnknownKey> out;
  YAML::Node root = LoadMap(text);
  if (root) Walk(root, "", out);
  return out;
}

std::string DescribeUnknownKey(const UnknownKey& key) {
  std::string out = "unknown key " + key.path;
  if (key.suggestion) out += " \u2014 did you mean " + *key.suggestion + "?";
  return out;
}

std::vector<std::string> FindValueProblems(const std::string& text) {
  std::vector<std::string> out;
  YAML::Node root = LoadMap(text);
  // Going by the table is what reveals absent keys. The loop also runs when the text gave no
  // mapping: an empty text yields six problems, for `name`, `smtp_port`, `http_port`,
  // `rivet_addr`, `kafka` and `sls`.
  for (const KnownKey& k : kKnownKeys) {
    YAML::Node node = root ? At(root, k.path) : YAML::Node(YAML::NodeType::Undefined);
    // A null value counts as unset, not as misshapen: a bare `name:` leads to "required key name
    // is empty".
    if (node && !node.IsNull()) {
      if (const char* shape = WantedShape(k.kind, node)) {
        out.push_back("key " + std::string(k.path) + " wants " + shape);
        // Skips the remaining tests, so that a key gets at most one message.
        continue;
      }
    }
    // The members of an absent record: its own line (when required) says it.
    const std::string_view parent = Parent(k.path);
    // With `kafka` absent this leaves one line instead of four, as its three required members stay
    // silent.
    if (!parent.empty() && Empty(root ? At(root, parent) : YAML::Node(YAML::NodeType::Undefined))) continue;
    // A secret read from a file is there although its own key is not.
    if (k.secret && !Empty(root ? At(root, std::string(k.path) + std::string(kSecretFileSuffix))
                                : YAML::Node(YAML::NodeType::Undefined))) {
      // Matters for a required secret such as `sls.access_key_secret`. Only the presence of the
      // sibling's value counts; the file is not opened here.
      continue;
    }
    if (k.required && Empty(node)) {
      out.push_back("required key " + std::string(k.path) + " is empty");
    }
  }
  return out;
}

}  // namespace rampart::config

#include "config/known_keys.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>

namespace rampart::config {
namespace {

constexpr KnownKey kKnownKeys[] = {
    {"loglevel", KeyKind::kInt, false},
    {"name", KeyKind::kText, true},
    {"smtp_port", KeyKind::kText, true},
    {"http_port", KeyKind::kText, true},
    {"rivet_addr", KeyKind::kText, true},
    {"rivet_max_frame", KeyKind::kInt, false},
    {"rivet_allow", KeyKind::kList, false},
    {"rivet_tokens", KeyKind::kList, false},
    {"mails", KeyKind::kMap, false},
    {"smtp_username", KeyKind::kText, false},
    {"smtp_password", KeyKind::kText, false, kSecret},
    {"smtp_tls_cert", KeyKind::kText, false},
    {"smtp_tls_key", KeyKind::kText, false},
    {"smtp_require_tls", KeyKind::kBool, false},
    {"smtp_allow", KeyKind::kList, false},
    {"smtp_require_auth", KeyKind::kBool, false},
    {"webhook_secret", KeyKind::kText, false, kSecret},
    {"smtp_bind", KeyKind::kText, false},
    {"http_bind", KeyKind::kText, false},
    {"worker_count", KeyKind::kInt, false},
    {"kafka", KeyKind::kRecord, true},
    {"kafka.brokers", KeyKind::kList, true},
    {"kafka.groupid", KeyKind::kText, true},
    {"kafka.topic", KeyKind::kList, true},
    {"kafka.security_protocol", KeyKind::kText, false},
    {"kafka.sasl_mechanism", KeyKind::kText, false},
    {"kafka.sasl_username", KeyKind::kText, false},
    {"kafka.sasl_password", KeyKind::kText, false, kSecret},
    {"kafka.ssl_ca_file", KeyKind::kText, false},
    {"kafka.ssl_cert_file", KeyKind::kText, false},
    {"kafka.ssl_key_file", KeyKind::kText, false},
    {"kafka.ssl_verify_hostname", KeyKind::kBool, false},
    {"kafka.client_options", KeyKind::kMap, false},
    {"sls", KeyKind::kRecord, true},
    {"sls.name", KeyKind::kText, true},
    {"sls.endpoint", KeyKind::kText, true},
    {"sls.access_key_id", KeyKind::kText, true},
    {"sls.access_key_secret", KeyKind::kText, true, kSecret},
    {"sls.source", KeyKind::kText, false},
    {"redis", KeyKind::kRecord, false},
    {"redis.addr", KeyKind::kText, false},
    {"redis.password", KeyKind::kText, false, kSecret},
    {"redis.dbindex", KeyKind::kInt, false},
    {"redis.pool_size", KeyKind::kInt, false},
    {"redis.username", KeyKind::kText, false},
    {"redis.tls", KeyKind::kBool, false},
    {"redis.tls_ca_file", KeyKind::kText, false},
    {"redis.tls_cert_file", KeyKind::kText, false},
    {"redis.tls_key_file", KeyKind::kText, false},
    {"redis.tls_server_name", KeyKind::kText, false},
    {"redis.sentinels", KeyKind::kList, false},
    {"redis.master_name", KeyKind::kText, false},
    {"redis.sentinel_username", KeyKind::kText, false},
    {"redis.sentinel_password", KeyKind::kText, false, kSecret},
    {"redis.wait_replicas", KeyKind::kInt, false},
    {"nacos", KeyKind::kRecord, false},
    {"nacos.namespaceid", KeyKind::kText, false},
    {"nacos.ip", KeyKind::kText, false},
    {"nacos.port", KeyKind::kInt, false},
    {"nacos.scheme", KeyKind::kText, false},
    {"nacos.context_path", KeyKind::kText, false},
    {"nacos.tls_ca_file", KeyKind::kText, false},
    {"nacos.username", KeyKind::kText, false},
    {"nacos.password", KeyKind::kText, false, kSecret},
    {"decisions", KeyKind::kRecord, false},
    {"decisions.prefix", KeyKind::kText, false},
    {"decisions.ban_ttl", KeyKind::kText, false},
    {"decisions.never_ban", KeyKind::kList, false},
    {"decisions.expiry_check", KeyKind::kText, false},
    {"decisions.max_devices", KeyKind::kInt, false},
    {"decisions.simulate", KeyKind::kBool, false},
    {"decisions.repeat_factor", KeyKind::kText, false},
    {"decisions.repeat_max_ttl", KeyKind::kText, false},
    {"decisions.repeat_window", KeyKind::kText, false},
    {"decisions.notify_url", KeyKind::kText, false},
};

const KnownKey* Find(std::string_view path) {
  for (const KnownKey& k : kKnownKeys) {
    if (k.path == path) return &k;
  }
  return nullptr;
}

// A secret key's "<key>_file" sibling: known, with the secret's shape.
const KnownKey* FindWithFileSiblings(std::string_view path) {
  if (const KnownKey* k = Find(path)) return k;
  if (!path.ends_with(kSecretFileSuffix)) return nullptr;
  const KnownKey* base = Find(path.substr(0, path.size() - kSecretFileSuffix.size()));
  return base != nullptr && base->secret ? base : nullptr;
}

std::string_view Leaf(std::string_view path) {
  size_t dot = path.rfind('.');
  return dot == std::string_view::npos ? path : path.substr(dot + 1);
}

std::string_view Parent(std::string_view path) {
  size_t dot = path.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : path.substr(0, dot);
}

// Edit distance counting a swap of two neighbours as one edit.
size_t Distance(std::string_view a, std::string_view b) {
  std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
  for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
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
  const size_t limit = std::max<size_t>(1, leaf.size() / 3);
  const KnownKey* best = nullptr;
  size_t best_distance = limit + 1;
  bool best_same_parent = false;
  for (const KnownKey& k : kKnownKeys) {
    const size_t d = Distance(leaf, Leaf(k.path));
    const bool same_parent = Parent(k.path) == Parent(path);
    if (d < best_distance || (d == best_distance && same_parent && !best_same_parent)) {
      best = &k;
      best_distance = d;
      best_same_parent = same_parent;
    }
  }
  if (best == nullptr) return std::nullopt;
  return std::string(best->path);
}

void Walk(const YAML::Node& map, const std::string& prefix, std::vector<UnknownKey>& out) {
  for (const auto& entry : map) {
    if (!entry.first.IsScalar()) continue;
    const std::string path = prefix + entry.first.Scalar();
    const KnownKey* known = FindWithFileSiblings(path);
    if (known == nullptr) {
      out.push_back({path, Nearest(path)});
      continue;
    }
    if (known->kind == KeyKind::kRecord && entry.second.IsMap()) Walk(entry.second, path + ".", out);
  }
}

// The node at `path`, or an undefined node when a step is missing.
YAML::Node At(const YAML::Node& root, std::string_view path) {
  YAML::Node node = root;
  while (!path.empty()) {
    size_t dot = path.find('.');
    std::string step(path.substr(0, dot));
    if (!node.IsMap()) return YAML::Node(YAML::NodeType::Undefined);
    const YAML::Node& current = node;
    YAML::Node next = current[step];
    if (!next) return next;
    node.reset(next);
    path = dot == std::string_view::npos ? std::string_view() : path.substr(dot + 1);
  }
  return node;
}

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
  if (!node || node.IsNull()) return true;
  if (node.IsScalar()) return node.Scalar().empty();
  return node.size() == 0;
}

YAML::Node LoadMap(const std::string& text) {
  try {
    YAML::Node root = YAML::Load(text);
    if (root.IsMap()) return root;
  } catch (const YAML::Exception&) {
  }
  return YAML::Node(YAML::NodeType::Undefined);
}

}  // namespace

std::span<const KnownKey> KnownKeys() { return kKnownKeys; }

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
  for (const KnownKey& k : kKnownKeys) {
    YAML::Node node = root ? At(root, k.path) : YAML::Node(YAML::NodeType::Undefined);
    if (node && !node.IsNull()) {
      if (const char* shape = WantedShape(k.kind, node)) {
        out.push_back("key " + std::string(k.path) + " wants " + shape);
        continue;
      }
    }
    // The members of an absent record: its own line (when required) says it.
    const std::string_view parent = Parent(k.path);
    if (!parent.empty() && Empty(root ? At(root, parent) : YAML::Node(YAML::NodeType::Undefined))) continue;
    // A secret read from a file is there although its own key is not.
    if (k.secret && !Empty(root ? At(root, std::string(k.path) + std::string(kSecretFileSuffix))
                                : YAML::Node(YAML::NodeType::Undefined))) {
      continue;
    }
    if (k.required && Empty(node)) {
      out.push_back("required key " + std::string(k.path) + " is empty");
    }
  }
  return out;
}

}  // namespace rampart::config

// Signing and wire encoding against the log service's documented request vectors.
#include "logstore/sign.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "logstore/client.h"
#include "logstore/log_group.h"
#include "logstore/provision.h"

namespace rampart::logstore::internal {
namespace {

// The date signed in the tests below, the same instant as 1735689600. It is part of the signed
// text, so changing it changes the expected signatures.
constexpr char kDate[] = "Wed, 01 Jan 2025 00:00:00 GMT";
constexpr char kSecret[] = "testAccessKeySecret";

// Lower-case hex, high nibble first. The bytes are read as unsigned char because a negative char
// would index before the table; 0x8b gives "8b".
std::string Hex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

TEST(HttpDateTest, TwoDigitDayInGmt) {
  EXPECT_EQ(HttpDate(1735689600), kDate);
  // Five days (432000 s) after the first instant, a day of the month below 10 again, so the zero
  // in "06" must be there, and the weekday must follow the date.
  EXPECT_EQ(HttpDate(1736121600), "Mon, 06 Jan 2025 00:00:00 GMT");
}

// One request and the signature expected for it. Headers and params are listed out of order in
// several entries, so the sorting in StringToSign is covered too, and the params are given
// unencoded.
struct Vector {
  const char* name;
  const char* method;
  const char* md5;
  const char* content_type;
  Pairs headers;
  const char* path;
  Pairs params;
  // Chooses the hash that Sign uses. The x-log-signaturemethod header is only text to be signed,
  // so an entry must keep the two in step.
  bool sha256;
  const char* signature;
};

TEST(SignTest, DocumentedVectors) {
  const std::string query_page2 =
      "hallip:\"10.1.2.3\" | select distinct devicecode limit 10000, 10000";
  // The inputs include headers that StringToSign has to leave out (Date, Host, x-log-date), a
  // header name in mixed case with spaces around its value, empty param values, and a query with
  // UTF-8 bytes and the reserved characters + & =. The md5 and bodyrawsize of the plain PutLogs,
  // CreateLogStore and CreateIndex entries belong to the bodies built in later tests, so these
  // have to change together.
  const Vector vectors[] = {
      {"GetLogs with content-type", "GET", "", "application/json",
       {{"x-log-apiversion", "0.6.0"}, {"x-log-signaturemethod", "hmac-sha1"}},
       "/logstores/login_for_defense",
       {{"topic", ""},
        {"query", "hallip:\"10.1.2.3\" | select distinct devicecode limit 0, 10000"},
        {"line", "0"}, {"offset", "0"}, {"reverse", "false"}, {"type", "log"},
        {"from", "1735687800"}, {"to", "1735689600"}},
       false, "f7PYchATw73M0E1mMUwNSYgC8Lk="},
      {"GetLogs with UTF-8 and reserved characters", "GET", "", "application/json",
       {{"x-log-apiversion", "0.6.0"}, {"x-log-signaturemethod", "hmac-sha1"}},
       "/logstores/login_for_defense",
       {{"topic", "rampart"},
        {"query", "* | select count(*) as n where devicecode = 'a+b&c=d''\xe6\xb5\x8b'"},
        {"line", "0"}, {"offset", "0"}, {"reverse", "true"}, {"powerSql", "false"},
        {"type", "log"}, {"from", "1735687800"}, {"to", "1735689600"}},
       false, "dkxCzrn4kQv/QVrqkdkfX7b+0jc="},
      {"GetLogs as this client sends it", "GET", "", "",
       {{"x-log-apiversion", "0.6.0"}, {"x-log-bodyrawsize", "0"},
        {"x-log-signaturemethod", "hmac-sha1"}, {"Date", kDate}, {"Host", "ignored"}},
       "/logstores/login_for_defense",
       {{"type", "log"}, {"from", "1735687800"}, {"to", "1735689600"}, {"topic", ""},
        {"line", "0"}, {"offset", "0"}, {"reverse", "false"}, {"powerSql", "false"},
        {"query", query_page2}},
       false, "IPnpI9Xad0fHHbcD0gWfzuNd8UE="},
      {"PutLogs plain", "POST", "BD07DA5AEA73D906B0475CC0E6897817", "application/x-protobuf",
       {{"x-log-bodyrawsize", "70"}, {"x-log-apiversion", "0.6.0"},
        {"x-log-signaturemethod", "hmac-sha1"}},
       "/logstores/login_for_defense/shards/lb", {}, false, "8XUipIe6dKmFJyqHFQHnJrX4m8w="},
      {"PutLogs lz4", "POST", "1EBC894F94457FC44A8B7CC30B4292B0", "application/x-protobuf",
       {{"x-log-apiversion", "0.6.0"}, {"x-log-bodyrawsize", "70"},
        {"x-log-compresstype", "lz4"}, {"X-Log-SignatureMethod", " hmac-sha1 "}},
       "/logstores/login_for_defense/shards/lb", {}, false, "JqP7/umpBIq8/Q/az9VN8MdUCMU="},
      {"PutLogs key hash", "POST", "1EBC894F94457FC44A8B7CC30B4292B0", "application/x-protobuf",
       {{"x-log-apiversion", "0.6.0"}, {"x-log-bodyrawsize", "70"},
        {"x-log-compresstype", "lz4"}, {"x-log-signaturemethod", "hmac-sha1"}},
       "/logstores/login_for_defense/shards/route",
       {{"key", "14d2f850ad6ea48e46e4547edbbb27e0"}}, false, "HnRneXnV97i1n0qOu4woWOvs6BY="},
      {"PutLogs hmac-sha256", "POST", "1EBC894F94457FC44A8B7CC30B4292B0",
       "application/x-protobuf",
       {{"x-log-apiversion", "0.6.0"}, {"x-log-bodyrawsize", "70"},
        {"x-log-compresstype", "lz4"}, {"x-log-signaturemethod", "hmac-sha256"}},
       "/logstores/login_for_defense/shards/lb", {}, true,
       "KrWjSAIbNJz03T+VnnUhrSfWEEv/4SYcTRb1uq8ulXs="},
      {"GetLogStore", "GET", "", "application/json",
       {{"x-log-apiversion", "0.6.0"}, {"x-log-signaturemethod", "hmac-sha1"},
        {"x-log-date", "20250101T000000Z"}},
       "/logstores/login_for_defense", {}, false, "LxkskGiwPolczSmObyR0xdcGKHc="},
      {"CreateLogStore", "POST", "39623353D14502BA4E9B20C224B5C6A7", "application/json",
       {{"x-log-apiversion", "0.6.0"}, {"x-log-signaturemethod", "hmac-sha1"}}, "/logstores", {},
       false, "3I1ZYbjKWKOEC5JvNKHiqiOiq8w="},
      {"CreateIndex", "POST", "245F5CC24C8BDE1CA7D6B2DCBCDEBFC7", "application/json",
       {{"x-log-apiversion", "0.6.0"}, {"x-log-bodyrawsize", "323"},
        {"x-log-signaturemethod", "hmac-sha1"}},
       "/logstores/login_for_defense/index", {}, false, "9SblSQgwGxZiEuFpONgUbiIyLPc="},
  };
  for (const Vector& v : vectors) {
    std::string text = StringToSign(v.method, v.md5, v.content_type, kDate, v.headers, v.path, v.params);
    // A wrong signature does not tell which part differs, so a failure prints the canonical string
    // as well.
    EXPECT_EQ(Sign(kSecret, text, v.sha256), v.signature) << v.name << "\n" << text;
  }
}

// Compares the text itself, where a signature could only say that something differs.
TEST(SignTest, CanonicalStringOfPagedQuery) {
  Pairs headers = {{"x-log-signaturemethod", "hmac-sha1"}, {"x-log-apiversion", "0.6.0"},
                   {"x-log-bodyrawsize", "0"}};
  Pairs params = {{"type", "log"}, {"query", "a | b"}, {"topic", ""}};
  // The empty MD5 and content type keep their lines, hence three newlines after GET. Headers and
  // params come out sorted by name, the empty topic stays as "topic=", the query keeps its spaces
  // and bar unencoded, and no newline follows the last param.
  EXPECT_EQ(StringToSign("GET", "", "", kDate, headers, "/logstores/x", params),
            std::string("GET\n\n\n") + kDate +
                "\nx-log-apiversion:0.6.0\nx-log-bodyrawsize:0\nx-log-signaturemethod:hmac-sha1\n"
                "/logstores/x?query=a | b&topic=&type=log");
}

TEST(Md5Test, UpperHex) {
  // The digest covers the exact bytes, so field order and spacing count. It is the one that the
  // CreateLogStore entry above signs.
  std::string body = "{\"logstoreName\":\"login_for_defense\",\"ttl\":30,\"shardCount\":2}";
  EXPECT_EQ(Md5HexUpper(body), "39623353D14502BA4E9B20C224B5C6A7");
}

TEST(LogGroupTest, MatchesDocumentedBodies) {
  Content contents[] = {{"hallip", "10.1.2.3"}, {"devicecode", "dev-001"}};
  std::string body;
  // The result is the number of bytes appended: 6 for the time, 20 and 23 for the two pairs, which
  // makes a log of 49 (0x31), plus its tag and length byte.
  EXPECT_EQ(AppendLog(body, 1735689600, contents), 51u);
  AppendGroupTail(body, "rampart", "10.0.0.8");
  // The 51 bytes of the log, then 9 for the topic and 10 for the source, give the 70 that the
  // PutLogs entries above state as x-log-bodyrawsize.
  EXPECT_EQ(Hex(body),
            "0a3108808bd2bb0612120a0668616c6c6970120831302e312e322e3312150a0a646576696365636f64651207"
            "6465762d3030311a0772616d70617274220831302e302e302e38");
  // The same digest as in the plain PutLogs entry, which ties the encoding to the signature.
  EXPECT_EQ(Md5HexUpper(body), "BD07DA5AEA73D906B0475CC0E6897817");

  std::string three;
  for (const char* dev : {"dev-000", "dev-001", "dev-002"}) {
    Content c[] = {{"hallip", "10.1.2.3"}, {"devicecode", dev}};
    // The last digit of the name is added to the time, so the three logs in this one buffer have
    // times one second apart.
    AppendLog(three, static_cast<uint32_t>(1735689600 + (dev[6] - '0')), c);
  }
  AppendGroupTail(three, "rampart", "10.0.0.8");
  EXPECT_EQ(Md5HexUpper(three), "31630621AC86194DA5EF3E7DE2F622B7");
}

TEST(LogGroupTest, LongValuesUseMultiByteLengths) {
  std::string value(300, 'v');
  Content c[] = {{"k", value}};
  std::string body;
  std::size_t n = AppendLog(body, 1, c);
  // The buffer began empty, so the returned count must equal its whole size.
  ASSERT_EQ(n, body.size());
  // Log length 2+3+1+2+300+... : field 1, then a two-byte varint length.
  EXPECT_EQ(static_cast<unsigned char>(body[0]), 0x0a);
  // A set high bit says that another length byte follows. The log here is 2 bytes of time and 309
  // of pair, 311 in all, written as b7 02.
  EXPECT_EQ(static_cast<unsigned char>(body[1]) & 0x80, 0x80);
  EXPECT_EQ(body.substr(body.size() - 300), value);
}

// Every length from empty to past the inline-copy range, and key and value lengths
// around the point where a length takes two bytes, checked against a plain byte-by-byte
// encoding; MeasureLog must agree with what is appended, and the encoded pairs read back.
TEST(LogGroupTest, EncodesEveryShortLengthExactly) {
  // The reference encoder: seven bits per byte, lowest first, with the high bit set on every byte
  // but the last. 127 stays one byte, 128 becomes 80 01 and 300 becomes ac 02.
  auto varint = [](std::string& out, uint64_t v) {
    while (v >= 0x80) {
      out += static_cast<char>((v & 0x7f) | 0x80);
      v >>= 7;
    }
    out += static_cast<char>(v);
  };
  // Writes a length-delimited protobuf field. The tag is the field number times 8 plus 2, so 0x0a
  // is field 1 and 0x12 is field 2.
  auto field = [&](std::string& out, char tag, std::string_view s) {
    out += tag;
    varint(out, s.size());
    out.append(s);
  };
  std::string text;
  for (int i = 0; i < 300; ++i) text += static_cast<char>('a' + i % 26);
  std::vector<std::pair<std::size_t, std::size_t>> lengths;  // key, value
  for (std::size_t n = 0; n <= 33; ++n) lengths.emplace_back(n, n);
  // A pair takes 4 bytes besides its key and value while both lengths fit in one byte, so 61+62,
  // 62+62 and 62+63 give 127, 128 and 129, around the step to a two-byte pair length. The others
  // move a value or key length across that step, or leave one side empty.
  for (auto kv : {std::pair<std::size_t, std::size_t>{61, 62}, {62, 62}, {62, 63}, {1, 126},
                  {1, 127}, {1, 128}, {0, 200}, {130, 1}, {127, 0}}) {
    lengths.push_back(kv);
  }
  for (auto [k, v] : lengths) {
    // Keys are cut from the front of the text and values from its end, so that mixing them up
    // shows: at length 10 the key is abcdefghij and the value efghijklmn.
    const std::string key = text.substr(0, k), value = text.substr(300 - v);
    const std::string n = std::to_string(k) + "+" + std::to_string(v);
    // The second pair shows that the next one starts exactly where the first ends, whatever its
    // length.
    Content c[] = {{key, value}, {"k", value}};
    std::string log;
    // Tag 0x08 is field 1 as a varint, the log's time, which comes before the pairs.
    varint(log, 0x08);
    varint(log, 7);
    for (const Content& x : c) {
      std::string pair;
      field(pair, 0x0a, x.key);
      field(pair, 0x12, x.value);
      field(log, 0x12, pair);
    }
    std::string want;
    field(want, 0x0a, log);
    // Starting from a filled buffer checks that AppendLog keeps what is there and leaves those 6
    // bytes out of its count.
    std::string body = "prefix";
    EXPECT_EQ(AppendLog(body, 7, c), want.size()) << n;
    const RecordContents encoded(c);
    // MeasureLog sees only the time and the size of the encoded pairs, yet its total must include
    // the log's own tag and length.
    EXPECT_EQ(MeasureLog(7, encoded.wire().size()).total, want.size()) << n;
    EXPECT_EQ(body, "prefix" + want) << n;
    // Read back, the pairs are the ones added.
    const std::vector<Content> pairs = encoded.Pairs();
    // Stops the test here on a wrong count, since the loop below indexes both pairs.
    ASSERT_EQ(pairs.size(), 2u) << n;
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(pairs[i].key, c[i].key) << n;
      EXPECT_EQ(pairs[i].value, c[i].value) << n;
    }
  }
}

TEST(IndexJsonTest, MatchesDocumentedCreateIndexBody) {
  Index index;
  index.line = DefaultIndexLine();
  IndexKey key;
  key.token = DefaultParticiple();
  key.type = "text";
  key.doc_value = true;
  index.keys.emplace_back("hallip", key);
  std::string body = IndexToJson(index);
  // The size and digest are those of the CreateIndex entry above, so a change in key order or
  // spacing of the JSON fails here. The digest check prints the body to compare.
  EXPECT_EQ(body.size(), 323u);
  EXPECT_EQ(Md5HexUpper(body), "245F5CC24C8BDE1CA7D6B2DCBCDEBFC7") << body;
}

TEST(LogProjectTest, ConnectsToProjectHostUnlessEndpointIsAnAddress) {
  struct Case {
    const char* endpoint;
    const char* base_url;
    const char* host;
  };
  // For a service domain the project name goes in front of the host connected to. For an IP
  // address or localhost the connection goes to the endpoint itself, and only the Host header
  // carries the project. A missing scheme becomes http, a trailing slash is dropped and a port is
  // kept.
  for (Case c : {Case{"cn-hangzhou.log.aliyuncs.com", "http://p.cn-hangzhou.log.aliyuncs.com",
                      "p.cn-hangzhou.log.aliyuncs.com"},
                 Case{"https://cn-hangzhou-intranet.log.aliyuncs.com/",
                      "https://p.cn-hangzhou-intranet.log.aliyuncs.com",
                      "p.cn-hangzhou-intranet.log.aliyuncs.com"},
                 Case{"http://127.0.0.1:18080", "http://127.0.0.1:18080", "p.127.0.0.1:18080"},
                 Case{"localhost:8080", "http://localhost:8080", "p.localhost:8080"},
                 Case{"[::1]:8080", "http://[::1]:8080", "p.[::1]:8080"}}) {
    LogProject lp("p", c.endpoint, "id", "secret");
    EXPECT_EQ(lp.base_url(), c.base_url) << c.endpoint;
    EXPECT_EQ(lp.host_header(), c.host) << c.endpoint;
  }
}

TEST(ServiceErrorTest, TextCarriesTheServiceCode) {
  ServiceError e{404, "LogStoreNotExist", "logstore x does not exist", "5B0A6B60BB6EE39764D458B5"};
  EXPECT_EQ(e.Text(), "LogStoreNotExist: logstore x does not exist (HTTP 404, request 5B0A6B60BB6EE39764D458B5)");
  EXPECT_EQ(e.ToStatus().code(), StatusCode::kNotFound);
  // Status 0 stands for a request that got no answer, so the text has no HTTP status or request id
  // and the code is kUnavailable.
  ServiceError net{0, "", "Couldn't connect to server", ""};
  EXPECT_EQ(net.Text(), "request failed: Couldn't connect to server");
  EXPECT_EQ(net.ToStatus().code(), StatusCode::kUnavailable);
}

// The codes callers branch on: a refused key stops the config check at authentication, a
// missing logstore at authorisation, a failing service is worth a retry.
TEST(ServiceErrorTest, StatusCodeByAnswer) {
  struct Case {
    int http_status;
    const char* error_code;
    StatusCode code;
  } cases[] = {
      {0, "", StatusCode::kUnavailable},
      {500, "InternalServerError", StatusCode::kUnavailable},
      {503, "ServiceUnavailable", StatusCode::kUnavailable},
      {401, "Unauthorized", StatusCode::kUnauthenticated},
      {401, "SignatureNotMatch", StatusCode::kUnauthenticated},
      {403, "WriteQuotaExceed", StatusCode::kResourceExhausted},
      {404, "ProjectNotExist", StatusCode::kNotFound},
      {400, "PostBodyInvalid", StatusCode::kInvalidArgument},
      {413, "PostBodyTooLarge", StatusCode::kInvalidArgument},
  };
  for (const Case& c : cases) {
    ServiceError e{c.http_status, c.error_code, "message", "R1"};
    EXPECT_EQ(e.ToStatus().code(), c.code) << c.http_status << " " << c.error_code;
    // The status message is the full text, so the service's own code is still readable where
    // several answers share one StatusCode, as 400 and 413 do.
    EXPECT_EQ(e.ToStatus().message(), e.Text());
  }
}

TEST(ServiceErrorTest, TextNamesThePeerAndHowLongATimeOutWaited) {
  const std::string peer = "http://127.0.0.1:8000";
  // Empty parts are left out of the text: the 502 has no error code or request id, so neither
  // appears. The sixth value is the time waited in seconds; when it is given, "failed" turns into
  // "timed out after 20 s".
  struct Case {
    ServiceError error;
    const char* text;
  } cases[] = {
      {{404, "LogStoreNotExist", "no", "R1", peer},
       "LogStoreNotExist: no (HTTP 404, request R1, log service at http://127.0.0.1:8000)"},
      {{502, "", "bad response: <html>", "", peer}, "bad response: <html> (HTTP 502, log service at http://127.0.0.1:8000)"},
      {{0, "", "Couldn't connect to server", "", peer},
       "request to the log service at http://127.0.0.1:8000 failed: Couldn't connect to server"},
      {{0, "", "Timeout was reached", "", peer, 20},
       "request to the log service at http://127.0.0.1:8000 timed out after 20 s: Timeout was reached"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.error.Text(), c.text);
}

}  // namespace
}  // namespace rampart::logstore::internal

// One IPDisable call for many distinct device codes, timed in two stages:
// the log-service query (GetAllLogs against --endpoint) and the Redis writes.
// With --emit-pipe FILE it also writes the same HMSET commands in the Redis
// protocol, for a side-by-side run of `redis-cli --pipe`.
//
//   ipdisable_tool --redis-port P --ip 10.0.0.1 [--endpoint H:P --project N --key-id I --key-secret S]
//                  [--codes N] [--emit-pipe FILE] [--ledger] [--max-devices N] [--token T]
//   ipdisable_tool --load-only --endpoint H:P ... [--codes N] [--ip IP]
//       queues N login records of distinct devices through IP with the batching producer and
//       returns once the producer has sent them (the bench's data set).
//   --tls-ca FILE: Redis over TLS, the server verified against FILE (the port a TLS port).
//   ipdisable_tool --sentinels H:P,H:P --master-name M --loop-seconds S [--codes N]
//       calls IPDisable (rows made in memory) back to back for S seconds through the sentinels'
//       master; prints "call <unix ms at the end> ok|error <master>" per call.
// Without --endpoint, the rows (N codes) are made in memory and only the Redis stage is real.
// --max-devices and --token add the call's safety checks to the Redis stage: the cap, and a
// bearer token checked against eight configured callers as the RPC service checks it.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <string>

#include "blacklist/caller_tokens.h"
#include "blacklist/ip_disable.h"
#include "decisions/ledger.h"
#include "redis/client.h"
#include "config/config.h"
#include "logstore/project.h"

using namespace rampart;
using Clock = std::chrono::steady_clock;

namespace {

std::string Arg(int argc, char** argv, const char* name, const char* fallback) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], name) == 0) return argv[i + 1];
  }
  return fallback;
}

void EmitPipe(const std::string& path, const logstore::Rows& rows) {
  std::ofstream out(path, std::ios::binary);
  auto bulk = [&](std::string_view s) { out << '$' << s.size() << "\r\n" << s << "\r\n"; };
  size_t i = 0;
  while (i < rows.size()) {
    size_t n = std::min(blacklist::kBatchSize, rows.size() - i);
    out << '*' << (2 + 2 * n) << "\r\n";
    bulk("HMSET");
    bulk(blacklist::kUserWeightKey);
    for (size_t j = 0; j < n; ++j, ++i) {
      bulk(*rows[i].Get("devicecode"));
      bulk(blacklist::kBlacklistWeight);
    }
  }
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// IPDisable calls of `codes` devices back to back for `how_long`, each line stamped with the
// wall clock (the failover bench compares it with the sentinels' +switch-master).
int LoopCalls(redis::Client& redis, int codes, const std::string& ip, std::chrono::seconds how_long) {
  const auto end = Clock::now() + how_long;
  const int64_t now = time(nullptr);
  blacklist::HMSetWriter writer(redis);
  while (Clock::now() < end) {
    blacklist::DeviceQuery query = [codes](const std::string&, int64_t, int64_t) -> Result<logstore::Rows> {
      logstore::Rows rows;
      for (int i = 0; i < codes; ++i) {
        rows.AddField("devicecode", "device-" + std::to_string(i));
        rows.EndRow();
      }
      return rows;
    };
    blacklist::IPDisableOutcome out;
    Status s = blacklist::DisableDevices(ip, now, query, writer, out);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch()).count();
    std::printf("call %lld %s %s\n", static_cast<long long>(ms), s.ok() ? "ok" : "error", redis.master().c_str());
    std::fflush(stdout);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const int codes = std::stoi(Arg(argc, argv, "--codes", "100000"));
  const std::string ip = Arg(argc, argv, "--ip", "10.0.0.1");
  const std::string endpoint = Arg(argc, argv, "--endpoint", "");
  const std::string pipe_file = Arg(argc, argv, "--emit-pipe", "");

  redis::Options ro;
  ro.port = std::stoi(Arg(argc, argv, "--redis-port", "6379"));
  if (std::string ca = Arg(argc, argv, "--tls-ca", ""); !ca.empty()) ro.tls = {.enabled = true, .ca_file = ca};
  const std::string sentinels = Arg(argc, argv, "--sentinels", "");
  for (size_t at = 0; at < sentinels.size();) {
    size_t comma = std::min(sentinels.find(',', at), sentinels.size());
    ro.sentinels.push_back(*redis::ParseEndpoint(sentinels.substr(at, comma - at)));
    at = comma + 1;
  }
  ro.master_name = Arg(argc, argv, "--master-name", "");
  if (!ro.sentinels.empty()) ro.wait_replicas = 1;
  redis::Client redis(ro);
  if (const int seconds = std::stoi(Arg(argc, argv, "--loop-seconds", "0")); seconds > 0) {
    return LoopCalls(redis, codes, ip, std::chrono::seconds(seconds));
  }
  // --ledger: record the call as a decision (previous weights read in the same round trips).
  bool ledger_on = false;
  for (int i = 1; i < argc; ++i) ledger_on |= std::strcmp(argv[i], "--ledger") == 0;
  decisions::Options lo;
  lo.weight_key = blacklist::kUserWeightKey;
  lo.banned_weight = blacklist::kBlacklistWeight;
  lo.ban_ttl = std::chrono::hours(1);
  decisions::Ledger ledger(redis, lo);

  logstore::Rows rows;
  Clock::duration query_time{};
  const int64_t now = time(nullptr);
  bool load_only = false;
  for (int i = 1; i < argc; ++i) load_only |= std::strcmp(argv[i], "--load-only") == 0;
  if (!endpoint.empty()) {
    logstore::Options sls;
    sls.endpoint = endpoint;
    sls.name = Arg(argc, argv, "--project", "bench");
    sls.access_key_id = Arg(argc, argv, "--key-id", "id");
    sls.access_key_secret = Arg(argc, argv, "--key-secret", "secret");
    logstore::Project project(sls);
    if (load_only) {
      for (int i = 0; i < codes; ++i) {
        std::map<std::string, std::string> fields{{"hallip", ip}, {"devicecode", "device-" + std::to_string(i)}};
        Status s = project.Insert(login::kLoginRecordStore, "rampart", fields, {static_cast<uint32_t>(now)});
        if (!s.ok()) {
          std::fprintf(stderr, "insert failed: %s\n", s.message().c_str());
          return 1;
        }
      }
      project.CloseProducer();
      return 0;
    }
    auto start = Clock::now();
    Result<logstore::Rows> got = project.GetAllLogs(login::kLoginRecordStore, "", blacklist::BuildDeviceQuery(ip),
                                                    now - blacklist::kLookBackSeconds, now, false);
    query_time = Clock::now() - start;
    if (!got.has_value()) {
      std::fprintf(stderr, "query failed: %s\n", got.error().message().c_str());
      return 1;
    }
    rows = std::move(got).value();
  } else {
    for (int i = 0; i < codes; ++i) {
      rows.AddField("devicecode", "device-" + std::to_string(i));
      rows.EndRow();
    }
  }
  if (!pipe_file.empty()) EmitPipe(pipe_file, rows);

  // Handed over as the daemon's query hands over its result: moved, not copied.
  const std::size_t row_count = rows.size();
  blacklist::DeviceQuery fetched = [&rows](const std::string&, int64_t, int64_t) -> Result<logstore::Rows> {
    return std::move(rows);
  };
  const blacklist::DisableLimits limits{.max_devices = std::stoll(Arg(argc, argv, "--max-devices", "0"))};
  const std::string token = Arg(argc, argv, "--token", "");
  std::vector<config::RivetToken> callers;
  for (int i = 0; i < 7; ++i) callers.push_back({"caller-" + std::to_string(i), "token-" + std::to_string(i)});
  if (!token.empty()) callers.push_back({"bench", token});
  const blacklist::CallerTokens tokens(callers);
  auto meta = std::make_shared<rivet::MetaData>();
  meta->emplace(blacklist::kAuthorizationMetaKey, "Bearer " + token);

  blacklist::IPDisableOutcome out;
  blacklist::HMSetWriter plain(redis);
  blacklist::LedgerWriter recorded(ledger, {ip, "127.0.0.1:1", "bench", now});
  blacklist::DeviceWriter& writer = ledger_on ? static_cast<blacklist::DeviceWriter&>(recorded) : plain;
  auto start = Clock::now();
  std::string caller_name;
  if (!token.empty() && tokens.Check(meta, caller_name) != blacklist::TokenCheck::kOk) {
    std::fprintf(stderr, "token refused\n");
    return 1;
  }
  Status s = blacklist::DisableDevices(ip, now, fetched, writer, out, limits);
  Clock::duration redis_time = Clock::now() - start;
  if (!s.ok()) {
    std::fprintf(stderr, "redis stage failed: %s\n", s.message().c_str());
    return 1;
  }
  std::printf("rows %zu\nquery_ms %.1f\nredis_ms %.1f\ntotal_ms %.1f\n", row_count, Ms(query_time),
              Ms(redis_time), Ms(query_time + redis_time));
  return 0;
}

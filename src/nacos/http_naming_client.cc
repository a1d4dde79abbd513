/*
 * Registers service instances with a Nacos naming server over HTTP, looks instances up, and tells
 * subscribers when a list changes. Registering an ephemeral instance leaves an entry that the beat
 * thread keeps renewing, and subscribing leaves a watch that the poll thread fetches on a timer.
 * Callers and threads meet in maps guarded by mu_. The loops release it for requests and
 * callbacks, so they must look an entry up again afterwards. Start launches the threads; the
 * destructor sets closed_, wakes them and joins them.
 */
#include "nacos/http_naming_client.h"

#include <algorithm>
#include <utility>

#include "base/mutex.h"
#include "logging/console_logger.h"
#include "logging/logger.h"
#include "metrics/metrics.h"
#include "nacos/naming_json.h"

namespace rampart::nacos {
namespace {

using std::chrono::milliseconds;

constexpr std::string_view kInstancePath = "/v1/ns/instance";
constexpr std::string_view kBeatPath = "/v1/ns/instance/beat";
constexpr std::string_view kListPath = "/v1/ns/instance/list";
constexpr milliseconds kDefaultBeatInterval{5000};
// A beat must not hang past the server's 15 s unhealthy threshold.
constexpr milliseconds kMaxBeatTimeout{3000};

std::string Group(const std::string& group) { return group.empty() ? "DEFAULT_GROUP" : group; }
std::string Cluster(const std::string& cluster) { return cluster.empty() ? "DEFAULT" : cluster; }
// The service name as the server expects it: an empty group with service "mail" gives
// DEFAULT_GROUP@@mail.
std::string Grouped(const std::string& group, const std::string& service) {
  return Group(group) + "@@" + service;
}
// Identifies an instance in beats_ and in log lines. Callers pass the group and cluster with
// defaults already filled in, so that registering with an empty cluster and deregistering with
// "DEFAULT" meet at the same key.
std::string InstanceKey(const std::string& grouped, const std::string& cluster,
                        const std::string& ip, uint64_t port) {
  return grouped + "#" + cluster + "#" + ip + "#" + std::to_string(port);
}
// Empty names are skipped, so {"a", "", "b"} gives "a,b". The order is kept, and as the result is
// part of the watch key, the same clusters in another order make a separate watch.
std::string JoinClusters(const std::vector<std::string>& clusters) {
  std::string out;
  for (const std::string& c : clusters) {
    if (c.empty()) continue;
    if (!out.empty()) out += ',';
    out += c;
  }
  return out;
}
const char* Bool(bool b) { return b ? "true" : "false"; }

// Thread entry: nothing may escape a thread; an escaped error is a bug.
template <class F>
void RunGuarded(const char* name, F body) {
  try {
    body();
  } catch (const std::exception& e) {
    LOG_PANIC("nacos {} thread failed: {}", name, e.what());
  } catch (...) {
    LOG_PANIC("nacos {} thread failed", name);
  }
}

}  // namespace

namespace {

// Failed beats: while they last, the naming server lets the instance expire and callers
// stop finding it. Made with the first client, so it reads 0 before the first failure.
metrics::Counter& BeatFailures() {
  static metrics::Counter& failures = metrics::Metrics::Default().GetCounter(
      "rampart_nacos_beat_failures_total", "Nacos beats that failed (the registration may lapse).");
  return failures;
}

}  // namespace

HttpNamingClient::HttpNamingClient(const NamingClientConfig& config,
                                   std::vector<NamingServerConfig> servers)
    : config_(config),
      logger_(config.logger ? config.logger : std::make_shared<logging::DefaultLogger>(std::nullopt)),
      http_(std::move(servers), &closed_, NacosAccess{config.username, config.password, config.tls_ca_file}) {
  BeatFailures();
}

HttpNamingClient::~HttpNamingClient() {
  {
    // closed_ is atomic because http_ reads it without the lock, but it is still set under mu_.
    // Otherwise a loop could test it, miss the signal that follows, and then wait with nobody left
    // to wake it.
    base::MutexLock lock(mu_);
    closed_ = true;
  }
  beat_cv_.SignalAll();
  poll_cv_.SignalAll();
  // The threads exist only if Start got past its probe, and joining a thread that was never
  // started throws.
  if (beat_thread_.joinable()) beat_thread_.join();
  if (poll_thread_.joinable()) poll_thread_.join();
}

Status HttpNamingClient::Start() {
  // A failed probe returns before any thread is made, leaving a client that can simply be
  // destroyed.
  RETURN_IF_ERROR(http_.Probe(milliseconds(config_.timeout_ms)));
  beat_thread_ = std::thread([this] { RunGuarded("beat", [this] { BeatLoop(); }); });
  poll_thread_ = std::thread([this] { RunGuarded("poll", [this] { PollLoop(); }); });
  return Status::Ok();
}

QueryParams HttpNamingClient::Common(const std::string& grouped) const {
  return {{"namespaceId", config_.namespace_id.empty() ? "public" : config_.namespace_id},
          {"serviceName", grouped}};
}

Status HttpNamingClient::SendRegister(const RegisterInstanceParam& param,
                                      const std::string& grouped, const std::string& cluster) {
  QueryParams q = Common(grouped);
  q.insert(q.end(), {{"groupName", Group(param.group_name)},
                     {"clusterName", cluster},
                     {"ip", param.ip},
                     {"port", std::to_string(param.port)},
                     {"weight", FormatNumber(param.weight)},
                     // Servers read "enabled" first; older ones only "enable".
                     {"enabled", Bool(param.enable)},
                     {"enable", Bool(param.enable)},
                     {"healthy", Bool(param.healthy)},
                     {"ephemeral", Bool(param.ephemeral)},
                     {"metadata", MetadataJson(param.metadata)}});
  // Only the status is passed on; the body of the answer is dropped.
  return http_.Call("POST", kInstancePath, q, milliseconds(config_.timeout_ms)).error();
}

Result<bool> HttpNamingClient::RegisterInstance(const RegisterInstanceParam& param) {
  std::string grouped = Grouped(param.group_name, param.service_name);
  std::string cluster = Cluster(param.cluster_name);
  // The server is told first, so a registration that fails leaves no beat behind.
  RETURN_IF_ERROR(SendRegister(param, grouped, cluster));
  if (param.ephemeral) {
    base::MutexLock lock(mu_);
    // Registering the same key again reuses the entry and resets it. The new generation tells
    // BeatLoop to drop the outcome of a beat still in flight for the old registration, so the due
    // time set here survives.
    BeatTask& task = beats_[InstanceKey(grouped, cluster, param.ip, param.port)];
    task.param = param;
    task.grouped = grouped;
    task.cluster = cluster;
    task.generation = next_generation_++;
    task.interval = config_.beat_interval_ms > 0 ? milliseconds(config_.beat_interval_ms)
                                                 : kDefaultBeatInterval;
    task.due = Clock::now();  // The first beat goes out at once.
    task.failing = false;
    task.failures = 0;
    task.unlogged = 0;
  }
  beat_cv_.SignalAll();
  return true;
}

Result<bool> HttpNamingClient::DeregisterInstance(const DeregisterInstanceParam& param) {
  std::string grouped = Grouped(param.group_name, param.service_name);
  std::string cluster = Cluster(param.cluster);
  {
    // Stop beating first, and let a beat in flight finish: a full beat that
    // lands after the DELETE would bring the instance back.
    base::MutexLock lock(mu_);
    std::string key = InstanceKey(grouped, cluster, param.ip, param.port);
    // The error of a failed DELETE is returned with the beats already stopped; they do not resume.
    beats_.erase(key);
    while (beating_ == key) idle_cv_.Wait(mu_);
  }
  QueryParams q = Common(grouped);
  q.insert(q.end(), {{"clusterName", cluster},
                     {"ip", param.ip},
                     {"port", std::to_string(param.port)},
                     {"ephemeral", Bool(param.ephemeral)}});
  RETURN_IF_ERROR(http_.Call("DELETE", kInstancePath, q, milliseconds(config_.timeout_ms)).error());
  return true;
}

Result<std::vector<NamingInstance>> HttpNamingClient::SelectInstances(
    const SelectInstancesParam& param) {
  QueryParams q = Common(Grouped(param.group_name, param.service_name));
  // Health is judged here rather than by the server, whose protect threshold
  // may report unhealthy instances as healthy.
  q.insert(q.end(), {{"clusters", JoinClusters(param.clusters)}, {"healthyOnly", "false"}});
  ASSIGN_OR_RETURN(std::string body,
                   http_.Call("GET", kListPath, q, milliseconds(config_.timeout_ms)));
  ASSIGN_OR_RETURN(std::vector<NamingInstance> all, ParseInstanceList(body));
  // A server that lists nothing is an error, whereas a list whose instances are all filtered out
  // below comes back as an empty success.
  if (all.empty()) return Status::NotFound(kInstanceListEmpty);
  std::vector<NamingInstance> chosen;
  for (NamingInstance& inst : all) {
    // Disabled and zero-weight instances are left out even when the caller also wants unhealthy
    // ones.
    if (inst.enabled && inst.weight > 0 && (inst.healthy || !param.healthy_only)) {
      chosen.push_back(std::move(inst));
    }
  }
  return chosen;
}

Result<SubscriptionId> HttpNamingClient::Subscribe(const SubscribeParam& param) {
  if (!param.callback) return Status::InvalidArgument("subscribe needs a callback");
  std::string grouped = Grouped(param.group_name, param.service_name);
  std::string clusters = JoinClusters(param.clusters);
  SubscriptionId id;
  {
    base::MutexLock lock(mu_);
    if (closed_) return Status::FailedPrecondition("naming client is closed");
    std::string key = grouped + "#" + clusters;
    // Subscribers to the same service and clusters share one watch and so one request per round.
    // An existing watch keeps its last list, and only its due time is brought forward.
    Watch& watch = watches_[key];
    watch.grouped = grouped;
    watch.clusters = clusters;
    watch.due = Clock::now();  // The new subscriber gets a list soon.
    id = next_subscription_++;
    // Not primed yet, so the next successful poll calls this subscriber even if the list has not
    // changed since the others were told.
    subscriptions_[id] = Subscription{key, param.callback, false};
  }
  poll_cv_.SignalAll();
  return id;
}

Status HttpNamingClient::Unsubscribe(SubscriptionId id) {
  base::MutexLock lock(mu_);
  auto it = subscriptions_.find(id);
  if (it == subscriptions_.end()) return Status::NotFound("subscription not found");
  std::string key = it->second.watch_key;
  subscriptions_.erase(it);
  // The watch goes with its last subscriber, which also ends the polling of that service.
  bool used = std::any_of(subscriptions_.begin(), subscriptions_.end(),
                          [&](const auto& s) { return s.second.watch_key == key; });
  if (!used) watches_.erase(key);
  return Status::Ok();
}

// Sends beats one at a time, the earliest due first. Each pass starts again from the map, because
// entries may come, go or change whenever mu_ is released, in a wait or during a beat.
void HttpNamingClient::BeatLoop() {
  base::MutexLock lock(mu_);
  while (!closed_) {
    auto next = std::min_element(beats_.begin(), beats_.end(), [](const auto& a, const auto& b) {
      return a.second.due < b.second.due;
    });
    if (next == beats_.end()) {
      beat_cv_.Wait(mu_);
      continue;
    }
    if (Clock::time_point due = next->second.due; due > Clock::now()) {
      (void)beat_cv_.WaitUntil(mu_, due);  // A copy: the entry may go while we wait.
      continue;
    }
    std::string key = next->first;
    // Beat works on a copy, since the entry may be erased or replaced while the lock is released.
    BeatTask task = next->second;
    // Set before unlocking, so that DeregisterInstance can see this beat and wait for it to end.
    beating_ = key;
    lock.Unlock();
    Beat(key, task);
    lock.Lock();
    beating_.clear();
    idle_cv_.SignalAll();
    auto it = beats_.find(key);
    // The entry may be gone, or registered anew. If generation 3 was sent and the map now holds 4,
    // the result is dropped and the new entry keeps its own due time.
    if (it != beats_.end() && it->second.generation == task.generation) {
      // Beat changed only the copy, so each field it may alter has to be written back here; a new
      // one must be added to this list.
      it->second.interval = task.interval;
      it->second.failing = task.failing;
      it->second.failures = task.failures;
      it->second.unlogged = task.unlogged;
      it->second.last_logged = task.last_logged;
      // Counted from the end of the beat, so slow answers cause no burst to catch up: with a 5000
      // ms interval and a beat of 800 ms, the next starts about 5800 ms after this one did.
      it->second.due = Clock::now() + task.interval;
    }
  }
}

// Sends one beat without holding mu_ and records the outcome in task, which BeatLoop then stores.
// It may also change the interval or register the instance again.
void HttpNamingClient::Beat(const std::string& key, BeatTask& task) {
  const RegisterInstanceParam& p = task.param;
  QueryParams q = Common(task.grouped);
  // The full description lets a server that lost the instance re-create it;
  // ip, port and cluster also travel plainly for servers that read those.
  q.insert(q.end(), {{"ip", p.ip},
                     {"port", std::to_string(p.port)},
                     {"clusterName", task.cluster},
                     {"beat", BeatJson(task.grouped, p.ip, p.port, task.cluster, p.weight,
                                       p.metadata)}});
  // A configured timeout of 10000 ms is cut to 3000 here, while 1000 stays as it is.
  milliseconds timeout = std::min(milliseconds(config_.timeout_ms), kMaxBeatTimeout);
  Result<std::string> body = http_.Call("PUT", kBeatPath, q, timeout);
  // A failed request and an answer that cannot be parsed become the same kind of error, so both
  // count as a failed beat.
  Result<BeatAnswer> answer =
      body.has_value() ? ParseBeatAnswer(*body) : Result<BeatAnswer>(body.error());
  logging::Logger* logger = logger_.get();
  if (!answer.has_value()) {
    // A cancelled request is neither counted nor logged, and the task stays as it was.
    if (answer.error().code() == StatusCode::kCancelled) return;
    // The first failure at once, then one line per interval with the count: a naming
    // server that stays away must not fill the log with a line per beat.
    const Clock::time_point now = Clock::now();
    ++task.failures;
    BeatFailures().Inc();
    if (!task.failing) {
      logger->Errorf("nacos beat for {} failed: {}", key, answer.error().message());
      task.failing = true;
      task.failures = 1;
      task.unlogged = 0;
      task.last_logged = now;
    } else if (now - task.last_logged >= milliseconds(config_.failure_log_interval_ms)) {
      // The one added is the current failure, which unlogged does not include. With failures 5 s
      // apart and a log interval of 60 s, the 11 from 5 s to 55 s are counted silently and the one
      // at 60 s reports 12.
      logger->Errorf("nacos beat for {} still fails ({} more failures since the last line): {}", key,
                     task.unlogged + 1, answer.error().message());
      task.unlogged = 0;
      task.last_logged = now;
    } else {
      ++task.unlogged;
    }
    return;
  }
  // Logged before the reset below, while the length of the failed run is still known.
  if (task.failing) logger->Infof("nacos beat for {} succeeds again after {} failures", key, task.failures);
  task.failing = false;
  task.failures = 0;
  // The server may set the pace. Any other value keeps the current interval, and the new one
  // applies from the next beat on.
  if (answer->client_beat_interval_ms > 0) {
    task.interval = milliseconds(answer->client_beat_interval_ms);
  }
  if (answer->code == kBeatCodeUnknownInstance) {
    // The server no longer knows the instance (expired, or the server restarted).
    Status s = SendRegister(p, task.grouped, task.cluster);
    if (s.ok()) {
      logger->Infof("nacos instance {} registered again", key);
    } else if (s.code() != StatusCode::kCancelled) {
      logger->Errorf("nacos re-registration of {} failed: {}", key, s.message());
    }
  }
}

void HttpNamingClient::PollLoop() {
  base::MutexLock lock(mu_);
  while (!closed_) {
    auto next = std::min_element(watches_.begin(), watches_.end(),
                                 [](const auto& a, const auto& b) { return a.second.due < b.second.due; });
    if (next == watches_.end()) {
      poll_cv_.Wait(mu_);
      continue;
    }
    if (Clock::time_point due = next->second.due; due > Clock::now()) {
      (void)poll_cv_.WaitUntil(mu_, due);  // A copy: the entry may go while we wait.
      continue;
    }
    Watch& watch = next->second;
    // Set before the request, so that a Subscribe during the poll can bring the time forward
    // without being overwritten afterwards. At least 1 ms is added, so an interval of 0 does not
    // leave the watch due at the same instant.
    watch.due = Clock::now() + milliseconds(std::max<uint64_t>(config_.listen_interval_ms, 1));
    // Copied because the reference into watches_ may dangle once the lock is released and
    // Unsubscribe can run.
    std::string key = next->first, grouped = watch.grouped, clusters = watch.clusters;
    lock.Unlock();
    Poll(key, grouped, clusters);
    lock.Lock();
  }
}

// Fetches one list without the lock, then updates the watch and picks the callbacks under it, and
// finally runs them with the lock released.
void HttpNamingClient::Poll(const std::string& key, const std::string& grouped,
                            const std::string& clusters) {
  QueryParams q = Common(grouped);
  q.insert(q.end(), {{"clusters", clusters}, {"healthyOnly", "false"}});
  Result<std::string> body = http_.Call("GET", kListPath, q, milliseconds(config_.timeout_ms));
  Result<std::vector<NamingInstance>> list =
      body.has_value() ? ParseInstanceList(*body) : Result<std::vector<NamingInstance>>(body.error());
  std::vector<SubscribeCallback> to_call;
  std::vector<NamingInstance> current;
  {
    base::MutexLock lock(mu_);
    auto it = watches_.find(key);
    if (it == watches_.end() || closed_) return;  // Unsubscribed meanwhile.
    Watch& watch = it->second;
    if (!list.has_value()) {
      if (list.error().code() == StatusCode::kCancelled) return;
      // Logs the first failure of a run only; the next success arms it again. The last good list
      // is kept, and subscribers are not told of the failure.
      if (!watch.failing) {
        logger_->Errorf("nacos poll of {} failed: {}", key, list.error().message());
      }
      watch.failing = true;
      return;
    }
    watch.failing = false;
    bool changed = !watch.last.has_value() || *watch.last != *list;
    // With update_cache_when_empty off, an empty answer does not replace a known list. If two
    // instances were known and none arrive, the two stay and primed subscribers hear nothing,
    // while a new one is still given the two.
    bool ignore_empty = list->empty() && watch.last.has_value() && !watch.last->empty() &&
                        !config_.update_cache_when_empty;
    if (changed && !ignore_empty) watch.last = std::move(*list);
    // There is a value here even on the first poll: without a previous list, changed is true and
    // ignore_empty false, so the line above has just stored one, possibly empty.
    current = *watch.last;
    for (auto& [id, sub] : subscriptions_) {
      if (sub.watch_key != key) continue;
      // Primed subscribers are called only on an accepted change, new ones in any case.
      if ((changed && !ignore_empty) || !sub.primed) to_call.push_back(sub.callback);
      sub.primed = true;
    }
  }
  // Runs without mu_, so a callback may itself call Subscribe or Unsubscribe. It runs on the poll
  // thread, so a slow one delays every other watch, and it must not destroy the client, whose
  // destructor joins this thread.
  for (const SubscribeCallback& callback : to_call) callback(current, Status::Ok());
}

// Checks the form of the list without contacting any server. One bad entry rejects the whole list,
// and ports must be from 1 to 65535.
Status CheckNamingServers(const std::vector<NamingServerConfig>& servers) {
  if (servers.empty()) return Status::InvalidArgument("no nacos server configured");
  for (const NamingServerConfig& s : servers) {
    if (s.ip_addr.empty() || s.port == 0 || s.port > 65535) {
      return Status::InvalidArgument("invalid nacos server address " + s.ip_addr + ":" +
                                     std::to_string(s.port));
    }
  }
  return Status::Ok();
}

Result<std::unique_ptr<NamingClient>> NewNamingClient(const NamingClientConfig& config,
                                                      const std::vector<NamingServerConfig>& servers) {
  RETURN_IF_ERROR(CheckNamingServers(servers));
  auto client = std::make_unique<HttpNamingClient>(config, servers);
  // If Start fails, the client is destroyed on return, so a caller receives only clients whose
  // threads are running.
  RETURN_IF_ERROR(client->Start());
  return std::unique_ptr<NamingClient>(std::move(client));
}

}  // namespace rampart::nacos

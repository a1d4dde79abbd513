// Project: one open log-service project: the client's project handle, its batching producer,
// a cache of logstore handles and the source written with every record.
//
// Thread-safety: every method may be called from any thread at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/mutex.h"
#include "base/result.h"
#include "base/status.h"
#include "logstore/client.h"
#include "logstore/producer.h"
#include "logstore/rows.h"

namespace rampart::logstore {

// Rows per query page, and the most rows a query returns.
inline constexpr int64_t kPageRows = 10'000;
inline constexpr int64_t kMaxQueryRows = 1'000'000;

// The project to open: its name, the service's address and the access key, and the source
// written with every record.
struct Options {
  std::string name;
  std::string endpoint;
  std::string access_key_id;
  std::string access_key_secret;  // never logged
  std::string source;
};

// Knobs of a project beyond its Options; the defaults are the service's settings. Tests shorten
// the waits.
struct ProjectOptions {
  ProducerConfig producer;
  ClientOptions client;
  // Pause after creating a logstore before its index is created.
  std::chrono::milliseconds create_settle{15'000};
};

class Project {
 public:
  Project(const Options& conf, ProjectOptions options = {});
  ~Project();  // closes the producer (bounded wait)

  // Queues one record for `table` (logstore) under `topic`. Its time is the one value of
  // `log_timestamp` if exactly one non-zero value is given, else the current time (Unix
  // seconds, cut to 32 bits). Error only when the record cannot be queued (see Producer::Send).
  Status Insert(std::string_view table, std::string_view topic,
                const std::map<std::string, std::string>& data,
                std::initializer_list<uint32_t> log_timestamp = {});
  // The same without building a map: `data` is a list of key/value views.
  Status Insert(std::string_view table, std::string_view topic, std::span<const Content> data,
                std::initializer_list<uint32_t> log_timestamp = {});
  // The same with the pairs already encoded (the fastest form for a record written often);
  // `delivery` is told the record's fate (see Producer::Send).
  Status Insert(std::string_view table, std::string_view topic, const RecordContents& data,
                std::initializer_list<uint32_t> log_timestamp = {}, Delivery delivery = {});

  // All rows of an analytic query (`query` = "search | sql" without a LIMIT of its own),
  // fetched in pages "<query> LIMIT <offset>, 10000" until a page holds fewer than 10000 rows or
  // 1,000,000 rows were read. Any error (logstore lookup or a page) is returned as it is, with no
  // rows.
  Result<Rows> GetAllLogs(std::string_view log_store_name, std::string_view topic,
                          std::string_view query, int64_t from, int64_t to, bool reverse);

  // The logstore handle, from the cache or (on a miss) from the service. Failures are not
  // cached.
  Result<LogStore> GetLogStore(std::string_view log_store_name);

  // Stops the producer: no more records; returns when every queued record was sent or given up
  // (bounded by the producer's close_timeout).
  void CloseProducer();

  // Creates the logstores defined in the JSON file at `define_file_path` (see
  // CreateLogStoreByJSONString); reports every step and failure through the library logger.
  void BuildLogStoreByFile(const std::string& define_file_path);

  LogProject& lp() { return lp_; }
  const std::string& Source() const { return source_; }
  Producer& producer() { return *producer_; }

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  LogProject lp_;
  const std::string source_;
  const ProjectOptions options_;
  base::Mutex cache_mu_;  // lookups are rare (queries, tests): one plain lock
  std::unordered_map<std::string, LogStore, Hash, std::equal_to<>> log_store_map_
      GUARDED_BY(cache_mu_);
  std::unique_ptr<Producer> producer_;  // last: its threads use lp_
};

// Opens the project and starts its producer. Sends nothing: a wrong endpoint or key shows when
// records are sent or a query fails.
Result<std::unique_ptr<Project>> NewProject(const Options& conf,
                                            ProjectOptions options = {});

// The time rule of Insert: the one non-zero value, else `now`.
uint32_t RecordTime(std::initializer_list<uint32_t> log_timestamp, uint32_t now);

// One page of a query: run `page_query`, append the rows to `out`, return their number.
using PageFetch = std::function<Result<std::size_t>(const std::string& page_query, Rows& out)>;

// The paging loop of GetAllLogs over any page source (tests script one).
Result<Rows> FetchAllPages(std::string_view query, const PageFetch& fetch);

}  // namespace rampart::logstore

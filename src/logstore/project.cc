#include "logstore/project.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <mutex>
#include <sstream>
#include <sys/stat.h>
#include <vector>

#include "logstore/errors.h"
#include "logstore/logstore.h"
#include "logstore/provision.h"

namespace rampart::logstore {

// For example, {5} gives 5, while {}, {0} and {5, 6} all give `now`.
uint32_t RecordTime(std::initializer_list<uint32_t> log_timestamp, uint32_t now) {
  if (log_timestamp.size() == 1 && *log_timestamp.begin() != 0) return *log_timestamp.begin();
  return now;
}

Result<Rows> FetchAllPages(std::string_view query, const PageFetch& fetch) {
  Rows result;
  int64_t offset = 0;
  int64_t total = 0;
  while (true) {
    // The offset moves by whole pages: "LIMIT 0, 10000", then "LIMIT 10000, 10000".
    std::string page_query = fmt::format("{} LIMIT {}, {}", query, offset, kPageRows);
    ASSIGN_OR_RETURN(std::size_t n, fetch(page_query, result));
    const auto rows = static_cast<int64_t>(n);
    // Only a short page proves the end. A result of exactly 20,000 rows takes three fetches, the
    // last of them empty.
    if (rows == 0 || rows < kPageRows) break;
    total += rows;
    // Reached after 100 full pages, before a page 101 is asked for.
    if (total >= kMaxQueryRows) break;
    offset += rows;
  }
  return result;
}

// Members are initialised in the order the header declares them, not the order written here;
// producer_ must stay behind lp_, which it is built from.
Project::Project(const Options& conf, ProjectOptions options)
    : lp_(conf.name, conf.endpoint, conf.access_key_id, conf.access_key_secret, options.client),
      source_(conf.source),
      options_(options),
      producer_(std::make_unique<Producer>(lp_, options.producer)) {}

Project::~Project() { CloseProducer(); }

Status Project::Insert(std::string_view table, std::string_view topic,
                       const std::map<std::string, std::string>& data,
                       std::initializer_list<uint32_t> log_timestamp) {
  std::vector<Content> contents;
  contents.reserve(data.size());
  // Each Content views strings owned by `data`, which outlives this local list.
  for (const auto& [k, v] : data) contents.push_back(Content{k, v});
  return Insert(table, topic, contents, log_timestamp);
}

Status Project::Insert(std::string_view table, std::string_view topic,
                       std::span<const Content> data,
                       std::initializer_list<uint32_t> log_timestamp) {
  auto now = static_cast<uint32_t>(static_cast<uint64_t>(std::time(nullptr)));
  return producer_->Send(table, topic, source_, RecordTime(log_timestamp, now), data);
}

Status Project::Insert(std::string_view table, std::string_view topic, const RecordContents& data,
                       std::initializer_list<uint32_t> log_timestamp, Delivery delivery) {
  auto now = static_cast<uint32_t>(static_cast<uint64_t>(std::time(nullptr)));
  return producer_->Send(table, topic, source_, RecordTime(log_timestamp, now), data, delivery);
}

Result<LogStore> Project::GetLogStore(std::string_view log_store_name) {
  {
    base::MutexLock lock(cache_mu_);
    auto it = log_store_map_.find(log_store_name);
    if (it != log_store_map_.end()) return it->second;
  }
  ASSIGN_OR_RETURN(LogStore ls, lp_.GetLogStore(log_store_name));
  base::MutexLock lock(cache_mu_);
  log_store_map_.insert_or_assign(std::string(log_store_name), ls);
  return ls;
}

Result<Rows> Project::GetAllLogs(std::string_view log_store_name, std::string_view topic,
                                 std::string_view query, int64_t from, int64_t to, bool reverse) {
  ASSIGN_OR_RETURN(LogStore ls, GetLogStore(log_store_name));
  // The callback captures by reference, which holds because FetchAllPages calls it only before
  // returning.
  return FetchAllPages(query, [&](const std::string& page_query, Rows& out) {
    return ls.GetLogs(topic, from, to, page_query, kPageRows, 0, reverse, out);
  });
}

void Project::CloseProducer() { producer_->Close(); }

// Returns nothing: failures go to the logger and the method runs on to its last line.
void Project::BuildLogStoreByFile(const std::string& define_file_path) {
  auto logger = GetLogger();
  logger->Infof(kProjectNameFmt, lp_.name());
  struct stat st {};
  if (::stat(define_file_path.c_str(), &st) != 0) {
    logger->Errorf(kConfigFileMissingFmt, define_file_path);
  }
  std::string text;
  std::ifstream in(define_file_path, std::ios::binary);
  if (!in) {
    logger->Errorf(kReadConfigFailedFmt, define_file_path,
                   fmt::format("open {}: {}", define_file_path, std::strerror(errno)));
  } else {
    std::ostringstream buf;
    buf << in.rdbuf();
    if (in.bad()) {
      logger->Errorf(kReadConfigFailedFmt, define_file_path,
                     fmt::format("read {}: {}", define_file_path, std::strerror(errno)));
    } else {
      text = std::move(buf).str();
    }
  }
  // Blocks the caller for create_settle after each logstore it creates.
  Status s = CreateLogStoreByJSONString(lp_, text, options_.create_settle);
  if (!s.ok()) logger->Errorf(kCreateLogStoreFmt, s.message());
  logger->Infof(kDoneFmt, lp_.name());
}

Result<std::unique_ptr<Project>> NewProject(const Options& conf, ProjectOptions options) {
  return std::make_unique<Project>(conf, std::move(options));
}

}  // namespace rampart::logstore

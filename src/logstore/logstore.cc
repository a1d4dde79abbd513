#include "logstore/logstore.h"

#include <atomic>

#include "base/mutex.h"

namespace rampart::logstore {

namespace {

std::atomic<Project*> default_project{nullptr};

struct LoggerSlot {
  base::Mutex mu;
  std::shared_ptr<logging::Logger> logger GUARDED_BY(mu){DefaultLogger(0)};
};

LoggerSlot& Slot() {
  static LoggerSlot slot;
  return slot;
}

}  // namespace

Status Init(const Options& conf, ProjectOptions options) {
  // A failure returns here, before the store, and leaves the default project as it was.
  ASSIGN_OR_RETURN(std::unique_ptr<Project> project, NewProject(conf, std::move(options)));
  // Never deleted: the default project lives until the process ends, and exit must not wait
  // for its producer.
  default_project.store(project.release(), std::memory_order_release);
  return Status::Ok();
}

// The acquire load pairs with the release store in Init: a thread that sees the pointer also sees
// the fully built project.
Project* DefaultProject() { return default_project.load(std::memory_order_acquire); }

Status Insert(std::string_view table, std::string_view topic,
              const std::map<std::string, std::string>& data,
              std::initializer_list<uint32_t> log_timestamp) {
  Project* p = DefaultProject();
  if (p == nullptr) return Status::FailedPrecondition(kNoDefaultProjectText);
  return p->Insert(table, topic, data, log_timestamp);
}

Status Insert(std::string_view table, std::string_view topic, std::span<const Content> data,
              std::initializer_list<uint32_t> log_timestamp) {
  Project* p = DefaultProject();
  if (p == nullptr) return Status::FailedPrecondition(kNoDefaultProjectText);
  return p->Insert(table, topic, data, log_timestamp);
}

// The only overload that passes on a delivery argument; the other two leave that choice to the
// project.
Status Insert(std::string_view table, std::string_view topic, const RecordContents& data,
              std::initializer_list<uint32_t> log_timestamp, Delivery delivery) {
  Project* p = DefaultProject();
  if (p == nullptr) return Status::FailedPrecondition(kNoDefaultProjectText);
  return p->Insert(table, topic, data, log_timestamp, delivery);
}

Result<Rows> GetAllLogs(std::string_view log_store_name, std::string_view topic,
                        std::string_view query, int64_t from, int64_t to, bool reverse) {
  Project* p = DefaultProject();
  if (p == nullptr) return Status::FailedPrecondition(kNoDefaultProjectText);
  return p->GetAllLogs(log_store_name, topic, query, from, to, reverse);
}

std::unique_ptr<logging::Logger> DefaultLogger(int8_t level) { return logging::NewDefaultLogger(level); }

void SetLogger(std::shared_ptr<logging::Logger> logger) {
  if (!logger) return;
  LoggerSlot& slot = Slot();
  base::MutexLock lock(slot.mu);
  slot.logger = std::move(logger);
}

std::shared_ptr<logging::Logger> GetLogger() {
  LoggerSlot& slot = Slot();
  base::MutexLock lock(slot.mu);
  return slot.logger;
}

}  // namespace rampart::logstore

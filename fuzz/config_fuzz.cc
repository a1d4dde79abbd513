// config.yaml parsing on arbitrary text: any input gives OK or the parse
// error text, never an escaping exception or a crash; a failed parse may
// leave fields changed but a successful parse of the same text into a fresh
// record and into the record it produced gives the same record.
#include <string>

#include "config/config.h"
#include "fuzz/fuzz_check.h"

namespace {

bool SameRecord(const rampart::config::Config& a, const rampart::config::Config& b) {
  return a.log_level == b.log_level && a.service_name == b.service_name &&
         a.smtp_port == b.smtp_port && a.http_port == b.http_port && a.rivet_addr == b.rivet_addr &&
         a.mails == b.mails && a.smtp_username == b.smtp_username &&
         a.smtp_password == b.smtp_password && a.kafka.brokers == b.kafka.brokers &&
         a.kafka.group_id == b.kafka.group_id && a.kafka.topic == b.kafka.topic &&
         a.worker_count == b.worker_count && a.sls.name == b.sls.name &&
         a.sls.endpoint == b.sls.endpoint && a.sls.access_key_id == b.sls.access_key_id &&
         a.sls.access_key_secret == b.sls.access_key_secret && a.sls.source == b.sls.source &&
         a.redis.addr == b.redis.addr && a.redis.password == b.redis.password &&
         a.redis.db_index == b.redis.db_index && a.redis.pool_size == b.redis.pool_size &&
         a.nacos.namespace_id == b.nacos.namespace_id && a.nacos.ip == b.nacos.ip &&
         a.nacos.port == b.nacos.port && a.has_kafka == b.has_kafka && a.has_sls == b.has_sls;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(rampart::fuzz::AsText(data, size));
  rampart::config::Config first;
  rampart::Status st = rampart::config::ParseConfig(text, first);
  if (!st.ok()) {
    FUZZ_CHECK(st.message().starts_with("配置文件解析失败: "));
    return 0;
  }
  rampart::config::Config again = first;
  FUZZ_CHECK(rampart::config::ParseConfig(text, again).ok());
  FUZZ_CHECK(SameRecord(first, again));
  return 0;
}

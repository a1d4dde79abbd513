/*
 * Pins down how a config's redis record becomes client options: a table of records with the exact
 * refusal each must give, and a test of how wait_replicas is filled in when the record leaves it
 * out.
 */
#include "blacklist/redis_init.h"

#include <gtest/gtest.h>

namespace rampart::blacklist {
namespace {

TEST(RedisOptionsFromConfigTest, RefusesRedisRecordsThatCannotWorkAndNamesTheFix) {
  struct Case {
    const char* name;
    config::RedisConfig conf;
    const char* error;  // empty: accepted
  };
  const Case cases[] = {
      {"plain addr", {.addr = "127.0.0.1:6380"}, ""},
      {"sentinels", {.sentinels = {"127.0.0.1:26379", "[::1]:26380"}, .master_name = "m"}, ""},
      {"addr and sentinels",
       {.addr = "127.0.0.1:6380", .sentinels = {"127.0.0.1:26379"}, .master_name = "m"},
       "redis.addr and redis.sentinels are both set: give the sentinels (and redis.master_name) or addr, not both"},
      {"sentinels without a master name", {.sentinels = {"127.0.0.1:26379"}}, "redis.sentinels needs redis.master_name"},
      {"master name without sentinels", {.master_name = "m"}, "redis.master_name needs redis.sentinels"},
      {"a sentinel without a port", {.sentinels = {"10.0.0.1"}, .master_name = "m"},
       "redis.sentinels: redis addr 10.0.0.1: missing port"},
      {"TLS file without TLS", {.tls_ca_file = "ca.pem"}, "redis.tls_ca_file is set but redis.tls is not true"},
      {"certificate without its key", {.tls = true, .tls_cert_file = "c.pem"},
       "redis.tls_cert_file and redis.tls_key_file go together (mutual TLS)"},
      {"negative wait_replicas", {.wait_replicas = -2}, "redis.wait_replicas must not be negative"},
  };
  // The whole message is compared, so rewording an error in the options code fails here. The same
  // comparison serves accepted records, which means error() on a successful result has to yield an
  // empty message.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<redis::Options> o = RedisOptionsFromConfig(c.conf);
    EXPECT_EQ(o.error().message(), c.error);
  }
}

// The second and third records differ just in an explicit 0, which has to win over the sentinel
// default of 1. The config field must therefore keep "not set" apart from 0.
TEST(RedisOptionsFromConfigTest, WritesWaitForOneReplicaBehindSentinelsUnlessTold) {
  EXPECT_EQ(RedisOptionsFromConfig({.addr = "127.0.0.1:6380"})->wait_replicas, 0);
  EXPECT_EQ(RedisOptionsFromConfig({.sentinels = {"127.0.0.1:26379"}, .master_name = "m"})->wait_replicas, 1);
  EXPECT_EQ(
      RedisOptionsFromConfig({.sentinels = {"127.0.0.1:26379"}, .master_name = "m", .wait_replicas = 0})->wait_replicas,
      0);
}

}  // namespace
}  // namespace rampart::blacklist

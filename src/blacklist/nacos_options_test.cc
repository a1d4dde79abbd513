/*
 * Runs CheckNacosConfig over a table in which each case edits a default config, and compares the
 * whole error text.
 */
#include "blacklist/nacos_options.h"

#include <gtest/gtest.h>

namespace rampart::blacklist {
namespace {

TEST(NacosOptionsTest, ValueErrorsNameTheirKey) {
  struct Case {
    void (*edit)(config::NacosConfig&);
    const char* want;  // null: accepted
  } cases[] = {
      {[](config::NacosConfig&) {}, nullptr},
      {[](config::NacosConfig& c) { c.scheme = "https"; }, nullptr},
      {[](config::NacosConfig& c) { c.scheme = "ftp"; }, "config nacos.scheme: expected http or https, got \"ftp\""},
      {[](config::NacosConfig& c) { c.context_path = "nacos"; },
       "config nacos.context_path: must start with \"/\", got \"nacos\""},
      {[](config::NacosConfig& c) { c.password = "p"; }, "config nacos.password: given without nacos.username"},
  };
  for (const Case& c : cases) {
    // Built anew for each case, so one edit cannot leak into the next. The first case edits
    // nothing and so requires the defaults to be valid.
    config::NacosConfig conf;
    c.edit(conf);
    Status s = CheckNacosConfig(conf);
    if (c.want == nullptr) {
      EXPECT_TRUE(s.ok()) << s.message();
    } else {
      EXPECT_EQ(s.message(), c.want);
    }
  }
}

}  // namespace
}  // namespace rampart::blacklist

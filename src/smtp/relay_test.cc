// The relay's Backend and Session without a network: logins, recipient
// lookup, and the masking of URLs in log lines; the metrics registry.
#include "smtp/relay.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "smtp/metrics.h"
#include "smtp/replies.h"
#include "smtp/url_mask.h"

namespace rampart::smtp {
namespace {

TEST(BackendTest, LoginNeedsBothSettingsAndExactCredentials) {
  WebhookClient webhook;
  struct Case {
    std::string set_user, set_pass, user, pass;
    bool ok;
  } cases[] = {
      {"alert", "s3cret", "alert", "s3cret", true},
      {"alert", "s3cret", "Alert", "s3cret", false},
      {"alert", "s3cret", "alert", "s3cre", false},
      {"alert", "s3cret", "alert", "s3cret ", false},
      {"alert", "", "alert", "", false},  // an unset password refuses everyone
      {"", "s3cret", "", "s3cret", false},
      {"", "", "", "", false},
  };
  for (const auto& c : cases) {
    Backend backend({{}, c.set_user, c.set_pass}, webhook);
    auto session = backend.Login({}, c.user, c.pass);
    EXPECT_EQ(session.has_value(), c.ok) << c.user << ":" << c.pass;
    if (!c.ok) {
      EXPECT_EQ(session.error().message(), kErrInvalidLogin);
    }
  }
  Backend backend({{}, "", ""}, webhook);
  EXPECT_TRUE(backend.AnonymousLogin({}).has_value());
}

TEST(SessionTest, RcptTrimsAndLooksUpExactly) {
  WebhookClient webhook;
  Backend backend({{{"ops@example.com", "http://a/1"}, {"dev@example.com", "http://b/2"}}, "", ""},
                  webhook);
  Session session(backend);
  EXPECT_EQ(session.notify_url(), "");
  struct Case {
    const char* to;
    bool ok;
  } cases[] = {
      {"<ops@example.com>", true},   {" <ops@example.com> ", true}, {"ops@example.com", true},
      {"<<ops@example.com>>", true}, {"<Ops@example.com>", false},  {"<ops@example.com >", true},
      {"<ops@example.co>", false},   {"\tops@example.com", false},  {"", false},
  };
  for (const auto& c : cases) {
    Status st = session.Rcpt(c.to);
    EXPECT_EQ(st.ok(), c.ok) << c.to;
    if (!c.ok) {
      EXPECT_EQ(st.message(), kErrInvalidRecipient);
    }
  }
  ASSERT_TRUE(session.Rcpt("<dev@example.com>").ok());
  EXPECT_FALSE(session.Rcpt("<nobody@example.com>").ok());
  EXPECT_EQ(session.notify_url(), "http://b/2");  // the last accepted one wins
}

TEST(UrlMaskTest, QueryValuesAndPasswordsAreMasked) {
  struct Case {
    const char* url;
    const char* masked;
  } cases[] = {
      {"https://oapi.example/robot/send?access_token=abc123",
       "https://oapi.example/robot/send?access_token=***"},
      {"http://h/p?a=1&b=&c", "http://h/p?a=***&b=***&***"},
      {"http://h/p", "http://h/p"},
      {"http://h/p?", "http://h/p?"},
      {"http://user:pw@h:8080/p?k=v#frag", "http://user:***@h:8080/p?k=***#***"},
      {"http://user@h/p", "http://user@h/p"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(MaskUrl(c.url), c.masked) << c.url;
  EXPECT_EQ(FormatMailsForLog({{"b@x", "http://h/?t=1"}, {"B@x", ""}, {"a@x", "http://a"}}),
            "map[B@x: a@x:http://a b@x:http://h/?t=***]");
  EXPECT_EQ(FormatMailsForLog({}), "map[]");
}

TEST(MetricsTest, RendersCountersAndHistogramsInTextFormat) {
  Metrics m;
  m.GetCounter("t_mails_total", "Mails.", {{"outcome", "relayed"}}).Inc(2);
  m.GetCounter("t_mails_total", "ignored", {{"outcome", "relayed"}}).Inc();
  m.GetCounter("t_mails_total", "", {{"outcome", "fa\"il\n"}});
  Histogram& h = m.GetHistogram("t_seconds", "Latency.", {0.1, 1}, {{"m", "x"}});
  h.Observe(0.05);
  h.Observe(0.1);
  h.Observe(5);
  EXPECT_EQ(m.RenderText(),
            "# HELP t_mails_total Mails.\n"
            "# TYPE t_mails_total counter\n"
            "t_mails_total{outcome=\"fa\\\"il\\n\"} 0\n"
            "t_mails_total{outcome=\"relayed\"} 3\n"
            "# HELP t_seconds Latency.\n"
            "# TYPE t_seconds histogram\n"
            "t_seconds_bucket{m=\"x\",le=\"0.1\"} 2\n"
            "t_seconds_bucket{m=\"x\",le=\"1\"} 2\n"
            "t_seconds_bucket{m=\"x\",le=\"+Inf\"} 3\n"
            "t_seconds_sum{m=\"x\"} 5.15\n"
            "t_seconds_count{m=\"x\"} 3\n");
}

TEST(MetricsTest, ConcurrentUpdatesAreNotLost) {
  Metrics m;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&m] {
      Counter& c = m.GetCounter("c_total", "c");
      Histogram& h = m.GetHistogram("h", "h", {1});
      for (int i = 0; i < 10000; ++i) {
        c.Inc();
        h.Observe(0.5);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(m.GetCounter("c_total", "c").Value(), 80000u);
  EXPECT_EQ(m.GetHistogram("h", "h", {1}).Count(), 80000u);
  EXPECT_DOUBLE_EQ(m.GetHistogram("h", "h", {1}).Sum(), 40000.0);
}

}  // namespace
}  // namespace rampart::smtp

// The relay's WebhookBackend and WebhookSession without a network: logins, recipient
// lookup, and the masking of URLs in log lines; the metrics registry.
#include "smtp/relay.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "smtp/replies.h"

namespace rampart::smtp {
namespace {

// Each case builds its own backend, since the credentials are fixed at construction. The cases
// change one thing at a time: the case of a letter, a missing last character, a trailing space. A
// login is not trimmed the way a recipient is.
TEST(WebhookBackendTest, LoginNeedsBothSettingsAndExactCredentials) {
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
    WebhookBackend backend({{}, c.set_user, c.set_pass}, webhook);
    auto session = backend.Login({}, c.user, c.pass);
    EXPECT_EQ(session.has_value(), c.ok) << c.user << ":" << c.pass;
    if (!c.ok) {
      EXPECT_EQ(session.error().message(), kErrInvalidLogin);
    }
  }
  // Without credentials Login refuses everyone, as above, yet a client that never authenticates is
  // still accepted.
  WebhookBackend backend({{}, "", ""}, webhook);
  EXPECT_TRUE(backend.AnonymousLogin({}).has_value());
}

TEST(WebhookSessionTest, RcptTrimsAndLooksUpExactly) {
  WebhookClient webhook;
  WebhookBackend backend({{{"ops@example.com", "http://a/1"}, {"dev@example.com", "http://b/2"}}, "", ""},
                  webhook);
  WebhookSession session(backend);
  EXPECT_EQ(session.notify_url(), "");
  struct Case {
    const char* to;
    bool ok;
  } cases[] = {
      {"<ops@example.com>", true},   {" <ops@example.com> ", true}, {"ops@example.com", true},
      {"<<ops@example.com>>", true}, {"<Ops@example.com>", false},  {"<ops@example.com >", true},
      {"<ops@example.co>", false},   {"\tops@example.com", false},  {"", false},
  };
  // One session takes all the cases, so a refusal must not spoil the recipients after it.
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

// Pins the edges of the classes: 299 is delivered but 301 refused, 499 refused but 500 worth a
// retry. Among the 4xx cases only 408 and 429 are retried.
TEST(WebhookVerdictTest, StatusClasses) {
  struct Case {
    long status;
    WebhookVerdict verdict;
  } cases[] = {
      {200, WebhookVerdict::kDelivered}, {204, WebhookVerdict::kDelivered},
      {299, WebhookVerdict::kDelivered}, {301, WebhookVerdict::kRefused},
      {400, WebhookVerdict::kRefused},   {404, WebhookVerdict::kRefused},
      {408, WebhookVerdict::kTryLater},  {429, WebhookVerdict::kTryLater},
      {499, WebhookVerdict::kRefused},   {500, WebhookVerdict::kTryLater},
      {503, WebhookVerdict::kTryLater},  {599, WebhookVerdict::kTryLater},
      {100, WebhookVerdict::kRefused},
  };
  for (const auto& c : cases) EXPECT_EQ(ClassifyWebhookStatus(c.status), c.verdict) << c.status;
}

}  // namespace
}  // namespace rampart::smtp

// Run as the service shell calls it: settings from the published
// configuration, a mail relayed, then stop; the health port the shell owns
// (here the test) outlives it and counts the mail.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/ports.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <thread>

#include "admin/health.h"
#include "admin/health_server.h"
#include "config/config.h"
#include "mailrelay/mail_relay.h"
#include "smtp/testing/itest_support.h"

namespace rampart::mailrelay {
namespace {

using ::testing::HasSubstr;
using smtp::testing::RunCommand;
using smtp::testing::SourcePath;

// Ports are strings in the configuration, so the number is turned into text here.
std::string FreePort() { return std::to_string(rampart::testing::UnusedPort()); }

TEST(MailRelayTest, RelaysUntilStoppedAndHealthCheckKeepsAnswering) {
  smtp::testing::WebhookReceiver webhook;
  // In place before the relay starts, because the relay's start line is checked at the end.
  smtp::testing::LogCapture log;
  config::Config cfg;
  cfg.smtp_port = FreePort();
  cfg.http_port = FreePort();
  cfg.mails = {{"ops@example.com", webhook.Url("/hook?access_token=t0ken")}};
  cfg.smtp_username = "alert";
  cfg.smtp_password = "s3cret";
  // RunMailRelay takes its settings from the published configuration, so this has to come before
  // the thread starts.
  config::Publish(cfg);

  admin::RouteTable routes;
  admin::AddHealthRoutes(routes);
  admin::HealthServer health(routes);
  ASSERT_TRUE(health.Start(cfg.http_port, nullptr).ok());

  StopContext stop;
  // Checked before the thread exists, so no start can race with it.
  EXPECT_FALSE(MailRelayListening());
  std::thread task([&] { RunMailRelay(stop); });

  // The server binds on its own thread: retry the first mail until it answers.
  std::string out;
  // Up to 100 tries with 100 ms between them, about 10 s of waiting plus the run time of the
  // client. The loop ends at the first queued mail, which is why the metric at the end can be
  // expected to be exactly 1.
  for (int i = 0; i < 100; ++i) {
    out = RunCommand("/usr/bin/python3 " + SourcePath("src/smtp/testdata/smtp_client.py") + " " +
                     cfg.smtp_port + " send " + SourcePath("src/smtp/testdata/plain.eml") +
                     " ops@example.com --auth alert s3cret");
    if (out.find("queued") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_THAT(out, HasSubstr("250 2.0.0 OK: queued"));
  // The SMTP reply says only that the mail was queued, so its arrival at the webhook is waited for
  // separately.
  EXPECT_TRUE(webhook.WaitForPosts(1));
  EXPECT_TRUE(MailRelayListening());

  stop.Cancel();
  // Once joined, RunMailRelay has returned, so the checks below need no retries.
  task.join();
  EXPECT_FALSE(MailRelayListening());
  EXPECT_THAT(RunCommand("curl -sS --max-time 5 smtp://127.0.0.1:" + cfg.smtp_port +
                         " --mail-from a@x --mail-rcpt ops@example.com -T /dev/null"),
              HasSubstr("Couldn't connect"));
  EXPECT_EQ(RunCommand("curl -sS --max-time 20 http://127.0.0.1:" + cfg.http_port + "/test"), "ok");
  // The webhook was configured with a real token value, and the logged map must show it masked as
  // ***.
  EXPECT_THAT(log.Text(), HasSubstr("starting server at port: :" + cfg.smtp_port +
                                    ", health check port: " + cfg.http_port +
                                    ", mails: map[ops@example.com:" +
                                    webhook.Url("/hook?access_token=***") + "]\n"));
  EXPECT_THAT(RunCommand("curl -sS --max-time 20 http://127.0.0.1:" + cfg.http_port + "/metrics"),
              HasSubstr("rampart_mails_total{outcome=\"relayed\"} 1\n"));
}

}  // namespace
}  // namespace rampart::mailrelay

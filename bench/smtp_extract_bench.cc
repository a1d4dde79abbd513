// The relay's per-mail CPU work without the network: MIME parsing with
// charset decoding, the notification-text expressions and the JSON document,
// and the SMTP state machine for one whole transaction.
#include <benchmark/benchmark.h>

#include <fstream>
#include <sstream>
#include <string>

#include "smtp/conversation.h"
#include "smtp/extract.h"

namespace {

using namespace rampart;

// The root is what precedes the last /bench/ in the path, so /w/bench/x.cc gives /w. This needs
// the compiler to be given a path with a directory before bench. A file that cannot be opened
// yields an empty string.
std::string Fixture(const std::string& name) {
  // The sample mails of the relay's tests, found from this file's own path.
  std::string here = __FILE__;
  std::string root = here.substr(0, here.rfind("/bench/"));
  std::ifstream in(root + "/src/smtp/testdata/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The mail is read before the loop, so file access is not timed. Each step feeds the next: parsed
// bodies, then the preferred one's text, then the document.
void BM_ParseExtractDocument(benchmark::State& state, const char* name) {
  const std::string mail = Fixture(name);
  for (auto _ : state) {
    Result<smtp::MailBodies> bodies = smtp::ParseMail(mail);
    std::string text = smtp::ExtractNotifyText(smtp::PreferredBody(*bodies), nullptr);
    std::string doc = smtp::WebhookDocument("2026-12-21 09:00:00", text);
    benchmark::DoNotOptimize(doc);
  }
  // One item is one mail, so the report shows mails per second.
  state.SetItemsProcessed(state.iterations());
}
// The second argument becomes part of the benchmark's name, the third is passed on as the file
// name.
BENCHMARK_CAPTURE(BM_ParseExtractDocument, gbk_qp, "alert_gbk_qp.eml");
BENCHMARK_CAPTURE(BM_ParseExtractDocument, utf8_base64, "alert_utf8_base64.eml");
BENCHMARK_CAPTURE(BM_ParseExtractDocument, plain, "plain.eml");

// A large body without the notification cell: the strip expression over 1 MiB.
void BM_ExtractLargePlainBody(benchmark::State& state) {
  // Each added line is 40 bytes, so the body ends at 26215 lines or 1048600 bytes, the first
  // multiple that reaches 1 MiB.
  std::string body;
  while (body.size() < (1u << 20)) body += "line <b>with</b>&nbsp;tags and  spaces\r\n";
  for (auto _ : state) benchmark::DoNotOptimize(smtp::ExtractNotifyText(body, nullptr));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(body.size()));
}
BENCHMARK(BM_ExtractLargePlainBody);

// Accepts everything and keeps nothing, so what remains to measure is the conversation itself.
class NullSession final : public smtp::MailSession {
 public:
  Status Mail(std::string_view, const smtp::MailOptions&) override { return Status::Ok(); }
  Status Rcpt(std::string_view) override { return Status::Ok(); }
  Status Data(std::string_view) override { return Status::Ok(); }
  void Reset() override {}
  void Logout() override {}
};
class NullBackend final : public smtp::MailBackend {
 public:
  Result<std::unique_ptr<smtp::MailSession>> Login(const smtp::ConnectionState&, std::string_view,
                                                   std::string_view) override {
    return std::unique_ptr<smtp::MailSession>(std::make_unique<NullSession>());
  }
  Result<std::unique_ptr<smtp::MailSession>> AnonymousLogin(const smtp::ConnectionState&) override {
    return std::unique_ptr<smtp::MailSession>(std::make_unique<NullSession>());
  }
};

void BM_ConversationTransaction(benchmark::State& state) {
  // Declared before the conversation, which is given it by reference, and so destroyed after it.
  NullBackend backend;
  smtp::Conversation conv(backend, smtp::EngineSettings{}, "127.0.0.1:1");
  std::string out;
  // The greeting happens once, outside the loop. Each iteration is then one more mail on the same
  // open conversation.
  conv.OnLine("EHLO bench", out);
  // One whole transaction: the empty string ends the mail's headers and the lone dot ends the
  // data.
  const char* lines[] = {"MAIL FROM:<a@x> SIZE=600", "RCPT TO:<ops@example.com>", "DATA",
                         "Subject: s", "", "body line one", "body line two", "."};
  for (auto _ : state) {
    out.clear();
    for (const char* line : lines) {
      // When OnLine asks for delivery the caller has to report the outcome through OnDelivered.
      // The benchmark plays that part with an immediate success, so the next iteration can start a
      // new mail.
      if (conv.OnLine(line, out) == smtp::Conversation::Action::kDeliver) {
        conv.OnDelivered(Status::Ok(), out);
      }
    }
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ConversationTransaction);

}  // namespace

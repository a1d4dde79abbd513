// Test helpers for the server and dispatch tests: a one-field message, a
// capturing logger, a recording registry and a running-server fixture.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "logging/console_logger.h"
#include "rivet/client.h"
#include "rivet/registry.h"
#include "rivet/server.h"
#include "rivet/server_impl.h"
#include "rivet/settings.h"
#include "testing/capturing_logger.h"

namespace rampart::rivet::testing {

// A message with one text field (number 1, length-delimited).
class TextMsg final : public ProtoMessage {
 public:
  TextMsg() = default;
  explicit TextMsg(std::string t) : text(std::move(t)) {}
  std::string text;

  void Reset() override { text.clear(); }
  // Empty text takes no bytes because the field is then left out. Otherwise it is one key byte,
  // the length varint and the text: 300 characters give 1 + 2 + 300 = 303.
  size_t Size() const override { return text.empty() ? 0 : 1 + VarintLen(text.size()) + text.size(); }
  size_t MarshalToSizedBuffer(std::span<char> buf) const override {
    std::string out;
    if (!text.empty()) {
      out.push_back(0x0A);
      // Writes the length as a varint, low seven bits first, with the top bit set on each byte but
      // the last. A length of 300 becomes AC 02.
      for (uint64_t v = text.size(); ; v >>= 7) {
        if (v < 0x80) { out.push_back(static_cast<char>(v)); break; }
        out.push_back(static_cast<char>((v & 0x7F) | 0x80));
      }
      out += text;
    }
    // The bytes go against the end of buf, not its start, so buf must have room for at least
    // Size() bytes.
    std::copy(out.begin(), out.end(), buf.end() - out.size());
    return out.size();
  }
  // Does not clear text first: input without the field keeps the old value, and a repeated field
  // replaces the earlier one.
  Status Unmarshal(std::string_view d) override {
    size_t p = 0;
    while (p < d.size()) {
      if (static_cast<uint8_t>(d[p++]) != 0x0A) return Status::DataLoss("bad key");
      uint64_t len = 0;
      for (int shift = 0;; shift += 7) {
        // Shift 63 is the tenth length byte; an eleventh would shift past the 64 bits of len.
        if (p >= d.size() || shift > 63) return Status::DataLoss("bad length");
        uint8_t b = static_cast<uint8_t>(d[p++]);
        len |= uint64_t(b & 0x7F) << shift;
        if (b < 0x80) break;
      }
      // Comparing with the bytes left, rather than computing p + len, keeps a huge length from
      // wrapping around.
      if (len > d.size() - p) return Status::DataLoss("short");
      text.assign(d.substr(p, len));
      p += len;
    }
    return Status::Ok();
  }

 private:
  static size_t VarintLen(uint64_t v) {
    size_t n = 1;
    while (v >= 0x80) { v >>= 7; ++n; }
    return n;
  }
};

// Records each call before returning the preset result, so a call that is told to fail still shows
// up in the vectors. Hold mu to read them while a server is running.
class FakeRegistry final : public Registry {
 public:
  Status register_result;
  Status deregister_result;
  Status Deregister(const ServiceInfo& info) override {
    std::lock_guard lock(mu);
    deregistered.push_back(info);
    return deregister_result;
  }
  std::vector<ServiceInfo> GetServices(const std::string&) override { return {}; }
  Status Register(const ServiceInfo& info) override {
    std::lock_guard lock(mu);
    registered.push_back(info);
    return register_result;
  }
  void Stop() override {}

  std::mutex mu;
  std::vector<ServiceInfo> registered;
  std::vector<ServiceInfo> deregistered;
};

// Installs a capturing logger and a fake registry; runs a server on a
// kernel-chosen loopback port and closes it at the end. Close ends the
// readers of the test's connections; TearDown checks that none is left, so
// that each test's capture holds every line of its own connections and none
// of another test's.
class ServerFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    logger_ = std::make_shared<::rampart::testing::CapturingLogger>();
    SetLogger(logger_);
    registry_ = std::make_shared<FakeRegistry>();
    RegisterRegistry(registry_);
  }
  void TearDown() override {
    Stop();
    EXPECT_TRUE(WaitUntilQuiet(0)) << "a connection of this test is still open after it ended";
    SetLogger(nullptr);
    RegisterRegistry(nullptr);
  }

  // A failed ASSERT leaves only Start, not the test body, and addr_ then stays unset.
  void Start(Receiver receiver, std::vector<std::shared_ptr<ServerFilter>> filters = {},
             std::optional<ServerOption> option = std::nullopt) {
    auto s = NewServer("svc", option);
    ASSERT_TRUE(s.has_value()) << s.error().message();
    server_ = *s;
    for (auto& f : filters) server_->AddFilter(f);
    ASSERT_TRUE(server_->Register(std::move(receiver), {}).ok());
    // serve_result_ is written on this thread, so read it only after Stop has joined.
    serve_thread_ = std::thread([this] { serve_result_ = server_->Serve("tcp", "127.0.0.1:0"); });
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Only the address is polled; if Serve returns early without one, the wait runs to the
    // deadline.
    while (server_->ListenAddr().empty()) {
      ASSERT_LT(std::chrono::steady_clock::now(), end) << "server did not start listening";
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    addr_ = server_->ListenAddr();
  }

  // May be called by a test and again by TearDown: server_ is kept, so Close runs twice, but the
  // join happens once.
  void Stop() {
    if (!server_) return;
    (void)server_->Close();
    if (serve_thread_.joinable()) serve_thread_.join();
  }

  // Waits until the server has started at least `readers` connection readers
  // (one per accepted connection), every one of them has ended and no request
  // is being served; false after 30 s. True at once without a server.
  bool WaitUntilQuiet(int64_t readers) {
    auto impl = std::dynamic_pointer_cast<ServerImpl>(server_);
    if (!impl) return true;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (true) {
      ServerImpl::Activity a = impl->CurrentActivity();
      if (a.readers_started >= readers && a.readers_ended == a.readers_started && a.requests == 0) return true;
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

  // Returns null after marking the test failed, so check the pointer before using it.
  std::unique_ptr<Client> Connect() {
    auto c = Client::Dial(addr_);
    EXPECT_TRUE(c.has_value()) << c.error().message();
    return c.has_value() ? std::move(*c) : nullptr;
  }

  std::shared_ptr<::rampart::testing::CapturingLogger> logger_;
  std::shared_ptr<FakeRegistry> registry_;
  std::shared_ptr<Server> server_;
  std::thread serve_thread_;
  Status serve_result_;
  std::string addr_;
};

}  // namespace rampart::rivet::testing

// Test helper: runs tools/nacos-emulator on a kernel-chosen loopback port for
// the lifetime of the object, and talks to its control API. Header-only so
// that it stays out of the nacos library; include it from tests only.
#pragma once


#include <chrono>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include "nacos/nacos_http.h"
#include "testing/child_process.h"
#include "testing/shell.h"

namespace rampart::nacos::testing {

class NacosEmulator {
 public:
  // `args` are extra emulator flags, e.g. {"--time-scale", "5"}. Throws
  // std::runtime_error when the emulator does not report its port in 120 s
  // (generous: a loaded CI machine can take long to start Python).
  explicit NacosEmulator(std::vector<std::string> args = {}) {
    std::string script = ::rampart::testing::SourcePath("tools/nacos-emulator/nacos_emulator.py");
    std::vector<std::string> argv = {"/usr/bin/python3", script, "--port", "0"};
    argv.insert(argv.end(), args.begin(), args.end());
    if (!child_.Start(std::move(argv))) throw std::runtime_error("fork failed");
    const std::string line = child_.ReadFirstLine(std::chrono::seconds(120));
    port_ = std::atoi(line.c_str());
    if (port_ <= 0) {
      Kill();
      throw std::runtime_error("nacos emulator did not start: '" + line + "'");
    }
    http_ = std::make_unique<NacosHttp>(
        std::vector<NamingServerConfig>{{"127.0.0.1", static_cast<uint64_t>(port_), ""}}, nullptr);
  }
  ~NacosEmulator() { Kill(); }
  NacosEmulator(const NacosEmulator&) = delete;
  NacosEmulator& operator=(const NacosEmulator&) = delete;

  uint16_t port() const { return static_cast<uint16_t>(port_); }

  // Sends a request to the emulator (Nacos routes need the "/nacos" prefix)
  // and returns the body; throws on failure.
  std::string Call(std::string_view method, std::string_view path, const QueryParams& params = {}) {
    Result<std::string> body = http_->Call(method, path, params, std::chrono::seconds(10));
    if (!body.has_value()) throw std::runtime_error(body.error().message());
    return *body;
  }

  static boost::property_tree::ptree Json(const std::string& body) {
    boost::property_tree::ptree tree;
    std::istringstream in(body);
    boost::property_tree::read_json(in, tree);
    return tree;
  }

  // Every instance the emulator holds, as its control API describes them.
  std::vector<boost::property_tree::ptree> Instances() {
    std::vector<boost::property_tree::ptree> out;
    boost::property_tree::ptree tree = Json(Call("GET", "/emulator/instances"));
    for (auto& [unused, inst] : tree.get_child("instances")) out.push_back(inst);
    return out;
  }

  // The Nacos requests received on `route` (e.g. "/v1/ns/instance/beat").
  std::vector<boost::property_tree::ptree> Requests(const std::string& route) {
    std::vector<boost::property_tree::ptree> out;
    boost::property_tree::ptree tree = Json(Call("GET", "/emulator/requests", {{"route", route}}));
    for (auto& [unused, r] : tree.get_child("requests")) out.push_back(r);
    return out;
  }

 private:
  void Kill() { child_.Stop(); }

  ::rampart::testing::ChildProcess child_;
  int port_ = 0;
  std::unique_ptr<NacosHttp> http_;
};

// Polls `pred` every 20 ms until it holds or `timeout` passes; returns its last value.
template <class Pred>
bool WaitFor(Pred pred, std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return pred();
}

}  // namespace rampart::nacos::testing

#include "nacos/naming_json.h"

#include <fmt/format.h>

#include <sstream>
#include <stdexcept>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include "base/json_escape.h"

namespace rampart::nacos {
namespace {

using boost::property_tree::ptree;

// The reader below recurses once per nesting level and has no limit of its
// own: a hostile answer of deeply nested brackets would overflow the stack.
constexpr int kMaxJsonDepth = 64;

bool NestingWithin(const std::string& body, int max_depth) {
  int depth = 0;
  bool in_string = false, escaped = false;
  for (char c : body) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > max_depth) return false;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return true;
}

// Throws (boost::property_tree::ptree_error, std::runtime_error) on
// malformed or too deeply nested JSON.
ptree ReadJson(const std::string& body) {
  if (!NestingWithin(body, kMaxJsonDepth)) {
    throw std::runtime_error("JSON nested deeper than " + std::to_string(kMaxJsonDepth) +
                             " levels");
  }
  ptree tree;
  std::istringstream in(body);
  boost::property_tree::read_json(in, tree);
  return tree;
}

NamingInstance ReadInstance(const ptree& host) {
  NamingInstance inst;
  inst.instance_id = host.get<std::string>("instanceId", "");
  inst.ip = host.get<std::string>("ip");
  inst.port = host.get<uint64_t>("port");
  inst.weight = host.get<double>("weight", 1.0);
  inst.healthy = host.get<bool>("healthy", false);
  inst.valid = host.get<bool>("valid", inst.healthy);
  inst.enabled = host.get<bool>("enabled", true);
  inst.ephemeral = host.get<bool>("ephemeral", true);
  inst.cluster_name = host.get<std::string>("clusterName", "");
  inst.service_name = StripGroup(host.get<std::string>("serviceName", ""));
  if (auto metadata = host.get_child_optional("metadata")) {
    for (const auto& [key, value] : *metadata) inst.metadata[key] = value.data();
  }
  return inst;
}

}  // namespace

std::string StripGroup(const std::string& name) {
  size_t at = name.find("@@");
  return at == std::string::npos ? name : name.substr(at + 2);
}

std::string FormatNumber(double value) { return fmt::format("{}", value); }

Result<std::vector<NamingInstance>> ParseInstanceList(const std::string& body) {
  try {
    ptree tree = ReadJson(body);
    std::vector<NamingInstance> instances;
    if (auto hosts = tree.get_child_optional("hosts")) {
      for (const auto& [unused, host] : *hosts) instances.push_back(ReadInstance(host));
    }
    return instances;
  } catch (const std::exception& e) {
    return Status::DataLoss(std::string("invalid instance list from nacos: ") + e.what());
  }
}

Result<BeatAnswer> ParseBeatAnswer(const std::string& body) {
  try {
    ptree tree = ReadJson(body);
    BeatAnswer answer;
    answer.client_beat_interval_ms = tree.get<int64_t>("clientBeatInterval", 0);
    answer.code = tree.get<int64_t>("code", 0);
    return answer;
  } catch (const std::exception& e) {
    return Status::DataLoss(std::string("invalid beat answer from nacos: ") + e.what());
  }
}

Result<std::string> ParseServerStatus(const std::string& body) {
  try {
    return ReadJson(body).get<std::string>("status", "");
  } catch (const std::exception& e) {
    return Status::DataLoss(std::string("invalid server status from nacos: ") + e.what());
  }
}

Result<LoginAnswer> ParseLoginAnswer(const std::string& body) {
  try {
    ptree tree = ReadJson(body);
    LoginAnswer answer;
    answer.access_token = tree.get<std::string>("accessToken", "");
    answer.token_ttl_s = tree.get<int64_t>("tokenTtl", 0);
    if (answer.access_token.empty()) throw std::runtime_error("no accessToken");
    return answer;
  } catch (const std::exception& e) {
    return Status::DataLoss(std::string("invalid login answer from nacos: ") + e.what());
  }
}

std::string MetadataJson(const std::map<std::string, std::string>& metadata) {
  std::string out = "{";
  for (const auto& [key, value] : metadata) {
    if (out.size() > 1) out += ',';
    AppendJsonString(out, key);
    out += ':';
    AppendJsonString(out, value);
  }
  out += '}';
  return out;
}

std::string BeatJson(const std::string& grouped_service, const std::string& ip, uint64_t port,
                     const std::string& cluster, double weight,
                     const std::map<std::string, std::string>& metadata) {
  std::string out = "{\"serviceName\":";
  AppendJsonString(out, grouped_service);
  out += ",\"ip\":";
  AppendJsonString(out, ip);
  out += ",\"port\":" + std::to_string(port) + ",\"cluster\":";
  AppendJsonString(out, cluster);
  out += ",\"weight\":" + FormatNumber(weight) + ",\"metadata\":" + MetadataJson(metadata) +
         ",\"scheduled\":true}";
  return out;
}

}  // namespace rampart::nacos

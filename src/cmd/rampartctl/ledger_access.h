// The Redis client and decisions ledger of a rampartctl command, made from a config.yaml.
#pragma once

#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include "blacklist/decisions_init.h"
#include "blacklist/redis_init.h"
#include "config/config.h"
#include "decisions/ledger.h"
#include "redis/client.h"

namespace rampart::ctl {

struct LedgerAccess {
  config::Config cfg;
  std::unique_ptr<redis::Client> redis;
  std::unique_ptr<decisions::Ledger> ledger;  // null without a decisions record

  // Loads `path`; with `need_ledger`, a config without a decisions record is an
  // error. Prints the problem on `err` and gives nullopt on failure.
  static std::optional<LedgerAccess> Open(const std::string& path, bool need_ledger, std::ostream& err) {
    LedgerAccess a;
    Status s = config::LoadConfigByFile(path, a.cfg);
    if (!s.ok()) {
      err << s.message() << "\n";
      return std::nullopt;
    }
    if (need_ledger && !a.cfg.has_decisions) {
      err << "error: " << path << " has no decisions record\n";
      return std::nullopt;
    }
    Result<redis::Options> options = blacklist::RedisOptionsFromConfig(a.cfg.redis);
    if (!options.has_value()) {
      err << options.error().message() << "\n";
      return std::nullopt;
    }
    options->pool_size = 1;
    a.redis = std::make_unique<redis::Client>(*options);
    if (a.cfg.has_decisions) {
      a.ledger = std::make_unique<decisions::Ledger>(*a.redis, blacklist::DecisionOptionsFromConfig(a.cfg.decisions));
    }
    return a;
  }
};

// Who an audit record names: "rampartctl:" and the user.
std::string OperatorName();

}  // namespace rampart::ctl

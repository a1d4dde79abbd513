// rampartctl decisions list|show|revoke and the ledger side of unban: they
// read a config.yaml with a decisions record and work on Redis directly.
#include <unistd.h>

#include <ctime>
#include <ostream>
#include <string>

#include "app/decisions_init.h"
#include "app/redis_init.h"
#include "cmd/rampartctl/commands.h"
#include "cmd/rampartctl/ledger_access.h"
#include "config/config.h"

namespace rampart::ctl {
namespace {

std::string UtcTime(int64_t t) {
  if (t == 0) return "never";
  time_t tt = static_cast<time_t>(t);
  tm parts{};
  gmtime_r(&tt, &parts);
  char buf[32];
  strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return buf;
}

// A value from outside, quoted so that a line stays one line.
std::string Quoted(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

void PrintDecision(const decisions::Decision& d, std::ostream& out) {
  out << d.id << " time=" << UtcTime(d.time) << " ip=" << Quoted(d.ip) << " caller=" << Quoted(d.caller)
      << " ext=" << Quoted(d.ext) << " count=" << d.count << " skipped=" << d.skipped << " expires="
      << UtcTime(d.expires) << " state=" << d.state;
  if (d.state == "lifted") {
    out << " lifted_by=" << d.lifted_by << " lifted_at=" << UtcTime(d.lifted_at) << " restored=" << d.lift.restored
        << " removed=" << d.lift.removed << " covered=" << d.lift.covered << " changed=" << d.lift.changed;
  }
  out << "\n";
}

void PrintCounts(const decisions::LiftCounts& c, std::ostream& out) {
  out << "restored=" << c.restored << " removed=" << c.removed << " covered=" << c.covered
      << " changed=" << c.changed << "\n";
}

}  // namespace

std::string OperatorName() {
  const char* user = getenv("USER");
  return std::string("rampartctl:") + (user != nullptr && *user != '\0' ? user : std::to_string(getuid()));
}

int RunDecisions(const Args& args, std::ostream& out, std::ostream& err) {
  static constexpr char kUsage[] =
      "usage: rampartctl decisions list [--config PATH] [--ip IP] [--since DURATION]\n"
      "       rampartctl decisions show [--config PATH] ID\n"
      "       rampartctl decisions revoke [--config PATH] ID\n";
  if (args.empty()) {
    err << kUsage;
    return kExitUsage;
  }
  const std::string sub = args[0];
  const bool list = sub == "list";
  if (!list && sub != "show" && sub != "revoke") {
    err << kUsage;
    return kExitUsage;
  }
  std::optional<ParsedArgs> parsed =
      ParseArgs(Args(args.begin() + 1, args.end()), list ? std::vector<std::string>{"config", "ip", "since"}
                                                         : std::vector<std::string>{"config"},
                err);
  if (!parsed) return kExitUsage;
  if (parsed->positional.size() != (list ? 0u : 1u)) {
    err << kUsage;
    return kExitUsage;
  }
  int64_t since = 0;
  const int64_t now = time(nullptr);
  if (std::optional<std::string> d = parsed->Get("since")) {
    Result<std::chrono::milliseconds> span = config::ParseDuration(*d);
    if (!span.has_value()) {
      err << span.error().message() << "\n";
      return kExitUsage;
    }
    since = now - std::chrono::duration_cast<std::chrono::seconds>(*span).count();
  }
  std::optional<LedgerAccess> access = LedgerAccess::Open(ConfigPath(*parsed), true, err);
  if (!access) return kExitBadConfig;
  decisions::Ledger& ledger = *access->ledger;

  if (list) {
    Result<std::vector<decisions::Decision>> all = ledger.List(parsed->Get("ip").value_or(""), since);
    if (!all.has_value()) {
      err << "error: " << all.error().message() << "\n";
      return kExitNoReply;
    }
    for (const decisions::Decision& d : *all) PrintDecision(d, out);
    return kExitOk;
  }
  const std::string& id = parsed->positional[0];
  if (sub == "show") {
    Result<decisions::Decision> d = ledger.Show(id);
    if (!d.has_value()) {
      err << "error: " << d.error().message() << "\n";
      return d.error().code() == StatusCode::kNotFound ? kExitErrorReply : kExitNoReply;
    }
    PrintDecision(*d, out);
    for (const decisions::Decision::Device& dev : d->devices) {
      out << Quoted(dev.code) << " previous=" << (dev.has_prev ? Quoted(dev.prev) : std::string("none")) << "\n";
    }
    return kExitOk;
  }
  Result<decisions::LiftCounts> lifted = ledger.Lift(id, "revoke", now);
  if (!lifted.has_value()) {
    err << "error: " << lifted.error().message() << "\n";
    return lifted.error().code() == StatusCode::kNotFound ? kExitErrorReply : kExitNoReply;
  }
  Status audited = ledger.Audit({{"action", "revoke"},
                                 {"id", id},
                                 {"by", OperatorName()},
                                 {"time", std::to_string(now)},
                                 {"restored", std::to_string(lifted->restored)},
                                 {"removed", std::to_string(lifted->removed)},
                                 {"covered", std::to_string(lifted->covered)},
                                 {"changed", std::to_string(lifted->changed)}});
  if (!audited.ok()) err << "warning: audit record not written: " << audited.message() << "\n";
  out << "revoked " << id << ": ";
  PrintCounts(*lifted, out);
  return kExitOk;
}

}  // namespace rampart::ctl

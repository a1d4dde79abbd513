// rampartctl decisions list|show|revoke and the ledger side of unban: they
// read a config.yaml with a decisions record and work on Redis directly.
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <memory>
#include <ostream>
#include <string>

#include "blacklist/ban_notifier.h"
#include "blacklist/decisions_init.h"
#include "blacklist/redis_init.h"
#include "cmd/rampartctl/commands.h"
#include "base/json_object.h"
#include "cmd/rampartctl/ledger_access.h"
#include "config/config.h"

namespace rampart::ctl {
namespace {

// Formats seconds since the epoch in UTC whatever the machine's time zone: 86400 gives
// 1970-01-02T00:00:00Z. 0 stands for no time set, as in a ban without an end.
std::string UtcTime(int64_t t) {
  if (t == 0) return "never";
  time_t tt = static_cast<time_t>(t);
  tm parts{};
  gmtime_r(&tt, &parts);
  char buf[32];
  strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return buf;
}

// Prints one line of key=value pairs. Text from outside goes through Quoted so that it cannot
// break the line, and parts that do not apply are left out. The lift's counts appear just for
// state "lifted".
void PrintDecision(const decisions::Decision& d, std::ostream& out) {
  out << d.id << " time=" << UtcTime(d.time) << " ip=" << Quoted(d.ip) << " caller=" << Quoted(d.caller);
  if (!d.caller_name.empty()) out << " caller_name=" << Quoted(d.caller_name);
  out << " ext=" << Quoted(d.ext) << " count=" << d.count << " skipped=" << d.skipped << " expires="
      << UtcTime(d.expires) << " state=" << d.state;
  if (d.repeat > 0) out << " earlier_bans=" << d.repeat;
  if (!d.parent.empty()) out << " parent=" << d.parent;
  for (size_t i = 0; i < d.escalated.size(); ++i) out << (i == 0 ? " escalated=" : ",") << d.escalated[i];
  if (d.state == "lifted") {
    out << " lifted_by=" << d.lifted_by << " lifted_at=" << UtcTime(d.lifted_at) << " restored=" << d.lift.restored
        << " removed=" << d.lift.removed << " covered=" << d.lift.covered << " changed=" << d.lift.changed;
  }
  out << "\n";
}

// One device line of `show`: its previous weight, when its ban ends and why.
void PrintDevice(const decisions::Decision& d, const decisions::Decision::Device& dev, std::ostream& out) {
  // An unquoted none means the device had no earlier weight; a stored weight is quoted, so the two
  // cannot be confused.
  out << Quoted(dev.code) << " previous=" << (dev.has_prev ? Quoted(dev.prev) : std::string("none"))
      << " expires=" << UtcTime(d.expires) << " earlier_bans=" << d.repeat;
  // `show` lists a call's devices together with those of its escalated decisions; the id tells
  // which devices belong to a decision that has a parent.
  if (!d.parent.empty()) out << " decision=" << d.id;
  out << "\n";
}

// Unlike the text line, this gives the same fields in every state, so a reader need not test for
// missing keys. Times are plain seconds, and an expires of 0 is what the text form prints as
// never.
std::string DecisionJson(const decisions::Decision& d) {
  JsonObject o;
  o.Add("id", d.id).Add("time", d.time).Add("ip", d.ip).Add("caller", d.caller).Add("caller_name", d.caller_name);
  o.Add("ext", d.ext).Add("count", d.count).Add("skipped", d.skipped).Add("expires", d.expires);
  o.Add("state", d.state).Add("earlier_bans", d.repeat).Add("parent", d.parent).Add("escalated", d.escalated);
  o.Add("lifted_by", d.lifted_by).Add("lifted_at", d.lifted_at);
  o.Add("restored", d.lift.restored).Add("removed", d.lift.removed).Add("covered", d.lift.covered);
  o.Add("changed", d.lift.changed);
  return o.str();
}

std::string DeviceJson(const decisions::Decision& d, const decisions::Decision::Device& dev) {
  JsonObject o;
  o.Add("code", dev.code);
  // null marks a device without an earlier weight, as distinct from one whose weight was an empty
  // string.
  if (dev.has_prev) {
    o.Add("previous", dev.prev);
  } else {
    o.AddNull("previous");
  }
  o.Add("expires", d.expires).Add("earlier_bans", d.repeat).Add("decision", d.id);
  return o.str();
}

void PrintCounts(const decisions::LiftCounts& c, std::ostream& out) {
  out << "restored=" << c.restored << " removed=" << c.removed << " covered=" << c.covered
      << " changed=" << c.changed << "\n";
}

// The host part of a caller's address ("1.2.3.4:5" -> "1.2.3.4", "[::1]:5" -> "::1").
std::string_view CallerHost(std::string_view caller) {
  // The last colon is the one before the port, since an IPv6 host has colons of its own. The
  // result is a view into `caller` and is valid only while that text lives.
  const size_t colon = caller.rfind(':');
  if (colon == std::string_view::npos) return caller;
  std::string_view host = caller.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return host;
}

// --caller matches the token's name, the whole address or its host.
bool CallerMatches(const decisions::Decision& d, const std::string& caller) {
  return d.caller_name == caller || d.caller == caller || CallerHost(d.caller) == caller;
}

// Lifts one decision for an operator, writes the audit record and queues the
// lift's notification (with a notifier).
Result<decisions::LiftCounts> Revoke(decisions::Ledger& ledger, blacklist::BanNotifier* notifier, const std::string& id,
                                     int64_t now, std::ostream& err) {
  // The lift comes first: if it fails, for instance because the id is not found, nothing is
  // notified or audited.
  Result<decisions::LiftCounts> lifted = ledger.Lift(id, "revoke", now);
  if (!lifted.has_value()) return lifted;
  if (notifier != nullptr) {
    // The closure runs later, when the notifier is drained, and refers to the ledger, which must
    // therefore outlive that. The id and counts are copied.
    notifier->Notify([&ledger, id, counts = *lifted] {
      Result<decisions::Decision> d = ledger.Get(id);
      decisions::Decision known;
      known.id = id;
      // If the decision cannot be read back, the notification still goes out with its id and the
      // counts.
      return blacklist::LiftDocument(d.has_value() ? *d : known, "revoke", counts);
    });
  }
  Status audited = ledger.Audit({{"action", "revoke"},
                                 {"id", id},
                                 {"by", OperatorName()},
                                 {"time", std::to_string(now)},
                                 {"restored", std::to_string(lifted->restored)},
                                 {"removed", std::to_string(lifted->removed)},
                                 {"covered", std::to_string(lifted->covered)},
                                 {"changed", std::to_string(lifted->changed)}});
  // Just a warning, because the lift has already taken effect; returning an error would tell the
  // operator that it had not.
  if (!audited.ok()) err << "warning: audit record not written: " << audited.message() << "\n";
  return lifted;
}

}  // namespace

// Names the operator in audit records. With USER unset or empty the numeric user id is used, as in
// "rampartctl:1000".
std::string OperatorName() {
  const char* user = getenv("USER");
  return std::string("rampartctl:") + (user != nullptr && *user != '\0' ? user : std::to_string(getuid()));
}

Args WithLongOutputOption(const Args& args) {
  Args out;
  // ParseArgs treats anything shorter than three characters as positional, so "-o" has to be
  // respelt before parsing.
  for (const std::string& a : args) out.push_back(a == "-o" ? "--output" : a);
  return out;
}

std::optional<bool> WantsJson(const ParsedArgs& args, std::ostream& err) {
  const std::string format = args.Get("output").value_or("text");
  if (format != "json" && format != "text") {
    err << "-o wants json or text, not \"" << format << "\"\n";
    return std::nullopt;
  }
  return format == "json";
}

// Checks all arguments before opening the ledger, so bad usage is reported without a connection.
// After that one of four branches runs: list, revoke by hall, show, or revoke by id, the last
// being what remains at the end.
int RunDecisions(const Args& args, std::ostream& out, std::ostream& err) {
  static constexpr char kUsage[] =
      "usage: rampartctl decisions list [--config PATH] [--ip IP] [--caller NAME] [--state STATE]\n"
      "                                [--since DURATION] [-o json]\n"
      "       rampartctl decisions show [--config PATH] [-o json] ID\n"
      "       rampartctl decisions revoke [--config PATH] ID | --hall IP\n";
  if (args.empty()) {
    err << kUsage;
    return kExitUsage;
  }
  const std::string sub = args[0];
  const bool list = sub == "list";
  const bool revoke = sub == "revoke";
  if (!list && sub != "show" && !revoke) {
    err << kUsage;
    return kExitUsage;
  }
  // Each subcommand accepts just its own options; "list --hall" fails in ParseArgs as an unknown
  // option.
  const std::vector<std::string> known =
      list     ? std::vector<std::string>{"config", "ip", "since", "caller", "state", "output"}
      : revoke ? std::vector<std::string>{"config", "hall"}
               : std::vector<std::string>{"config", "output"};
  std::optional<ParsedArgs> parsed = ParseArgs(WithLongOutputOption(Args(args.begin() + 1, args.end())), known, err);
  if (!parsed) return kExitUsage;
  const std::optional<std::string> hall = revoke ? parsed->Get("hall") : std::nullopt;
  // list and revoke --hall take no positional argument, the others exactly one ID. Giving both
  // --hall and an ID is refused, and positional[0] further down relies on this check.
  if (parsed->positional.size() != (list || hall ? 0u : 1u)) {
    err << kUsage;
    return kExitUsage;
  }
  // revoke does not accept "output", so for it this yields text.
  std::optional<bool> json = WantsJson(*parsed, err);
  if (!json) return kExitUsage;
  int64_t since = 0;
  const int64_t now = time(nullptr);
  if (std::optional<std::string> d = parsed->Get("since")) {
    Result<std::chrono::milliseconds> span = config::ParseDuration(*d);
    if (!span.has_value()) {
      err << span.error().message() << "\n";
      return kExitUsage;
    }
    // Turns the span into an absolute time: 24 hours back from 1700000000 is 1699913600. Without
    // --since it stays 0, the epoch.
    since = now - std::chrono::duration_cast<std::chrono::seconds>(*span).count();
  }
  static constexpr std::string_view kStates[] = {"active", "lifted", "simulated"};
  const std::optional<std::string> state = parsed->Get("state");
  // A misspelt state is refused here; otherwise it would match nothing and look like an empty
  // ledger.
  if (state && std::find(std::begin(kStates), std::end(kStates), *state) == std::end(kStates)) {
    err << "--state wants active, lifted or simulated, not \"" << *state << "\"\n";
    return kExitUsage;
  }
  std::optional<LedgerAccess> access = LedgerAccess::Open(ConfigPath(*parsed), true, err);
  if (!access) return kExitBadConfig;
  // A reference into `access`, which has to stay alive until the notifier has been drained.
  decisions::Ledger& ledger = *access->ledger;
  // Revokes are notified as the daemon's lifts are; sent before the command ends.
  std::unique_ptr<blacklist::BanNotifier> notifier;
  // Without a notify_url, or for list and show, the notifier stays null and Revoke skips the
  // notification.
  if (revoke && !access->cfg.decisions.notify_url.empty()) {
    notifier = std::make_unique<blacklist::BanNotifier>(blacklist::NotifierOptions{.url = access->cfg.decisions.notify_url});
  }
  // Sends the queued notifications on each way out, including error returns after some decisions
  // were revoked. It is declared after `access` and `notifier`, so it is destroyed before them,
  // while the closures can still use the ledger.
  struct SendOnExit {
    blacklist::BanNotifier* n;
    ~SendOnExit() {
      if (n != nullptr) {
        // Stop comes first so that Run, called on this same thread, sends what is queued and
        // returns instead of waiting for more.
        n->Stop();
        n->Run();
      }
    }
  } send_on_exit{notifier.get()};

  if (list) {
    Result<std::vector<decisions::Decision>> all = ledger.List(parsed->Get("ip").value_or(""), since);
    if (!all.has_value()) {
      err << "error: " << all.error().message() << "\n";
      return kExitNoReply;
    }
    const std::optional<std::string> caller = parsed->Get("caller");
    std::vector<std::string> docs;
    for (const decisions::Decision& d : *all) {
      // The ledger has applied --ip and --since; caller and state are matched here, and a decision
      // must pass both when both are given.
      if ((caller && !CallerMatches(d, *caller)) || (state && d.state != *state)) continue;
      if (*json) {
        docs.push_back(DecisionJson(d));
      } else {
        PrintDecision(d, out);
      }
    }
    // JSON is gathered and printed as one document, even when nothing matched; the text form then
    // prints nothing.
    if (*json) out << JsonObject().AddRaw("decisions", JsonArray(docs)).str() << "\n";
    return kExitOk;
  }
  if (hall) {
    Result<std::vector<decisions::Decision>> all = ledger.List(*hall, 0);
    if (!all.has_value()) {
      err << "error: " << all.error().message() << "\n";
      return kExitNoReply;
    }
    decisions::LiftCounts total;
    int revoked = 0;
    for (const decisions::Decision& d : *all) {
      // Lifted decisions have nothing left to undo, and simulated ones are passed over as well.
      if (d.state != "active") continue;
      Result<decisions::LiftCounts> lifted = Revoke(ledger, notifier.get(), d.id, now, err);
      if (!lifted.has_value()) {
        if (lifted.error().code() == StatusCode::kNotFound) continue;  // lifted meanwhile
        err << "error: " << lifted.error().message() << "\n";
        // Decisions revoked before the failure stay revoked and are already printed, but no total
        // follows. Running the command again takes up the rest, as lifted ones are skipped.
        return kExitNoReply;
      }
      out << "revoked " << d.id << ": ";
      PrintCounts(*lifted, out);
      ++revoked;
      total.restored += lifted->restored;
      total.removed += lifted->removed;
      total.covered += lifted->covered;
      total.changed += lifted->changed;
    }
    // Printed with 0 when the hall has no active decision, which still counts as success.
    out << "revoked " << revoked << " decisions for hall " << Quoted(*hall) << ": ";
    PrintCounts(total, out);
    return kExitOk;
  }
  const std::string& id = parsed->positional[0];
  if (sub == "show") {
    Result<decisions::Decision> d = ledger.Show(id);
    if (!d.has_value()) {
      err << "error: " << d.error().message() << "\n";
      // Not found is an answer from the ledger, so it exits with 1; other errors exit with 2, as
      // no reply.
      return d.error().code() == StatusCode::kNotFound ? kExitErrorReply : kExitNoReply;
    }
    // The call's repeat offenders, banned longer under decisions of their own.
    std::vector<decisions::Decision> parts{*d};
    for (const std::string& other : d->escalated) {
      Result<decisions::Decision> e = ledger.Show(other);
      // An escalated decision that cannot be read is left out without a message, and the rest is
      // still shown.
      if (e.has_value()) parts.push_back(std::move(*e));
    }
    if (*json) {
      std::vector<std::string> devices;
      for (const decisions::Decision& p : parts) {
        for (const decisions::Decision::Device& dev : p.devices) devices.push_back(DeviceJson(p, dev));
      }
      std::string doc = DecisionJson(*d);
      // Removes the closing brace so that the device list can be appended inside the same object:
      // {"id":"a"} becomes {"id":"a","devices":[...]}. The leading comma relies on DecisionJson
      // having written at least one field.
      doc.pop_back();
      out << doc << ",\"devices\":" << JsonArray(devices) << "}\n";
      return kExitOk;
    }
    PrintDecision(*d, out);
    for (const decisions::Decision& p : parts) {
      for (const decisions::Decision::Device& dev : p.devices) PrintDevice(p, dev, out);
    }
    return kExitOk;
  }
  Result<decisions::LiftCounts> lifted = Revoke(ledger, notifier.get(), id, now, err);
  if (!lifted.has_value()) {
    err << "error: " << lifted.error().message() << "\n";
    // An unknown id is an error here because the operator named it, whereas the --hall loop passes
    // over one lifted meanwhile.
    return lifted.error().code() == StatusCode::kNotFound ? kExitErrorReply : kExitNoReply;
  }
  out << "revoked " << id << ": ";
  PrintCounts(*lifted, out);
  return kExitOk;
}

}  // namespace rampart::ctl

// rampartctl ping: one heartbeat round trip.
#include <chrono>
#include <ostream>

#include "cmd/rampartctl/commands.h"
#include "rivet/client.h"

namespace rampart::ctl {

int RunPing(const Args& args, std::ostream& out, std::ostream& err) {
  std::optional<ParsedArgs> parsed = ParseArgs(args, {"timeout"}, err);
  if (!parsed) return kExitUsage;
  if (parsed->positional.size() != 1) {
    err << "usage: rampartctl ping [--timeout SECONDS] ADDR\n";
    return kExitUsage;
  }
  std::optional<std::chrono::milliseconds> timeout =
      ParseTimeout(*parsed, std::chrono::seconds(5), err);
  if (!timeout) return kExitUsage;
  const std::string& addr = parsed->positional[0];

  // Started before Dial, so the reported time covers connecting as well as the heartbeat. The
  // steady clock keeps adjustments of the system time out of the measurement.
  auto start = std::chrono::steady_clock::now();
  Result<std::unique_ptr<rivet::Client>> client = rivet::Client::Dial(addr);
  if (!client.has_value()) {
    err << "cannot connect to " << addr << ": " << client.error().message() << "\n";
    return kExitNoReply;
  }
  // The time limit applies to the heartbeat only, so the total printed below can be longer than
  // --timeout.
  Status s = (*client)->Heartbeat(*timeout);
  auto took = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::steady_clock::now() - start);
  if (!s.ok()) {
    err << "no heartbeat from " << addr << ": " << s.message() << "\n";
    // Failing to connect and failing to get a heartbeat both exit with 2; ping has no case for an
    // error reply.
    return kExitNoReply;
  }
  out << "heartbeat from " << addr << " in " << took.count() << "us\n";
  return kExitOk;
}

}  // namespace rampart::ctl

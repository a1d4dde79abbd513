// rampartctl ipdisable: calls IPDisable for one lobby-server address and
// prints the reply.
#include <ostream>

#include "cmd/rampartctl/commands.h"
#include "pb/pb.h"
#include "rivet/client.h"

namespace rampart::ctl {

int RunIPDisable(const Args& args, std::ostream& out, std::ostream& err) {
  static constexpr char kUsage[] =
      "usage: rampartctl ipdisable --addr ADDR --service NAME [--ext TEXT] "
      "[--timeout SECONDS] IP\n";
  std::optional<ParsedArgs> parsed = ParseArgs(args, {"addr", "service", "ext", "timeout"}, err);
  if (!parsed) return kExitUsage;
  std::optional<std::string> addr = parsed->Get("addr");
  std::optional<std::string> service = parsed->Get("service");
  // ParseArgs refuses unknown options but does not notice absent ones, so the two required options
  // are checked here.
  if (!addr || !service || parsed->positional.size() != 1) {
    err << kUsage;
    return kExitUsage;
  }
  // The log-service query runs for a while; allow it time.
  std::optional<std::chrono::milliseconds> timeout =
      ParseTimeout(*parsed, std::chrono::seconds(60), err);
  if (!timeout) return kExitUsage;

  pb::IPDisable request;
  request.SetIP(parsed->positional[0]);
  request.SetExt(parsed->Get("ext").value_or(""));

  // Connecting is a step of its own, so that an unreachable server is reported differently from a
  // call that got no reply.
  Result<std::unique_ptr<rivet::Client>> client = rivet::Client::Dial(*addr);
  if (!client.has_value()) {
    err << "cannot connect to " << *addr << ": " << client.error().message() << "\n";
    return kExitNoReply;
  }
  pb::ReplyIPDisable reply;
  rivet::CallOptions options;
  // The time limit is handed to the call alone; Dial above is not given it.
  options.timeout = *timeout;
  Status s = (*client)->Call(*service, "IPDisable", request, &reply, options);
  if (s.ok()) {
    // The reply's status is printed but not interpreted: whatever its value, the exit status is 0
    // because the server did reply.
    out << "status: " << reply.GetStatus() << "\n";
    out << "message: " << reply.GetMsg() << "\n";
    return kExitOk;
  }
  // This code alone exits with 1; any other failure, such as an expired deadline, exits with 2.
  if (s.code() == StatusCode::kInternal) {  // The server's error reply.
    err << "error: " << s.message() << "\n";
    return kExitErrorReply;
  }
  err << "no reply from " << *addr << ": " << s.message() << "\n";
  return kExitNoReply;
}

}  // namespace rampart::ctl

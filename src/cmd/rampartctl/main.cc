// rampartctl: the operator's command line for a running rampart.
#include <iostream>
#include <string>
#include <string_view>

#include "service/build_info.h"
#include "cmd/rampartctl/commands.h"

namespace {

// Turns the first command-line word into a call of one Run function and makes that function's
// return value the process exit status. The remaining words go to it unparsed, together with the
// standard output and error streams, so option handling and validation belong to the commands. The
// text below is maintained by hand: commands such as ipdisable and provision also print a shorter
// usage of their own, so a changed option has to be edited in both places.
constexpr std::string_view kUsage =
    "usage: rampartctl COMMAND [ARGS]\n"
    "commands:\n"
    "  ping [--timeout SECONDS] ADDR\n"
    "      one heartbeat round trip to the rivet server at ADDR (host:port)\n"
    "  ipdisable [--config PATH] [--addr ADDR] [--service NAME] [--ext TEXT] [--timeout SECONDS]\n"
    "            [--token-file PATH] [--dry-run] IP\n"
    "      blacklist the devices that logged in through the lobby server IP;\n"
    "      prints the reply's status and message. The token comes from --token-file or\n"
    "      the config's rivet_tokens; --dry-run asks for a simulated call\n"
    "  devices [--config PATH] [-o json] --ip IP\n"
    "      the devices IPDisable would blacklist for IP (read-only)\n"
    "  unban [--config PATH] CODE...\n"
    "      remove devices from the Redis hash userweight; with a decisions record,\n"
    "      a device's recorded previous weight is written back instead\n"
    "  decisions list [--config PATH] [--ip IP] [--caller NAME] [--state STATE] [--since DURATION] [-o json]\n"
    "      the recorded IPDisable decisions, newest first; STATE is active, lifted or simulated\n"
    "  decisions show [--config PATH] [-o json] ID\n"
    "      one decision with its devices, their previous weights, expiry and earlier bans\n"
    "  decisions revoke [--config PATH] ID | --hall IP\n"
    "      lift a decision (or every active one of a hall) now: its devices get their\n"
    "      previous weights back\n"
    "  dead-letters list [--config PATH] [--timeout SECONDS]\n"
    "      the login messages the log service refused, from kafka.dead_letter_topic\n"
    "  dead-letters replay [--config PATH] [--timeout SECONDS]\n"
    "      send the dead letters not replayed yet back to their topic, to be recorded again\n"
    "  check-config [--connect] [--config PATH | PATH]\n"
    "      load and check a configuration as the daemon does: unknown keys (exit 1),\n"
    "      anything the daemon would refuse to start with (exit 2); --connect then tries\n"
    "      every peer (Kafka, log service, Redis, Nacos, webhooks), one line each naming the\n"
    "      first step that fails (exit 3), writing nothing anywhere\n"
    "  provision [--settle SECONDS] [--config PATH | PATH]\n"
    "      create the logstore login_for_defense with the index IPDisable's query needs,\n"
    "      in the log-service project of the configuration at PATH (an existing one is kept)\n"
    "  produce-logins [--config PATH] [--brokers LIST] [--topic NAME] [--rate N] [--halls N] [--devices N]\n"
    "                 [--count N]\n"
    "      produce login events (N per second through N lobby servers; until Ctrl-C or --count);\n"
    "      --config takes the brokers, topic, TLS and SASL from its kafka record\n"
    "  --version\n"
    "      print the build line and exit\n"
    "--config defaults to ./config.yaml when it exists, else /etc/rampart/config.yaml.\n"
    "exit status: 0 success, 1 error reply (check-config: unknown keys only),\n"
    "2 no reply or a configuration that cannot be used, 3 a peer failed (check-config --connect),\n"
    "64 bad usage\n";

}  // namespace

int main(int argc, char** argv) {
  using namespace rampart::ctl;
  // Without a command there is no argv[1] to read, so this check must come before the lines below.
  if (argc < 2) {
    std::cerr << kUsage;
    return kExitUsage;
  }
  std::string command = argv[1];
  // Skips the program name and the command word: "rampartctl ping --timeout 5 HOST:1" gives
  // RunPing the three words after "ping". With a bare command the range is empty, and the command
  // sees no arguments.
  Args args(argv + 2, argv + argc);
  // Names match exactly, and only in first position, so an option placed before the command, as in
  // "rampartctl --config X ping", ends up at the unknown-command branch.
  if (command == "ping") return RunPing(args, std::cout, std::cerr);
  if (command == "ipdisable") return RunIPDisable(args, std::cout, std::cerr);
  if (command == "devices") return RunDevices(args, std::cout, std::cerr);
  if (command == "unban") return RunUnban(args, std::cout, std::cerr);
  if (command == "decisions") return RunDecisions(args, std::cout, std::cerr);
  if (command == "dead-letters") return RunDeadLetters(args, std::cout, std::cerr);
  if (command == "check-config") return RunCheckConfig(args, std::cout, std::cerr);
  if (command == "provision") return RunProvision(args, std::cout, std::cerr);
  if (command == "produce-logins") return RunProduceLogins(args, std::cout, std::cerr);
  // Answered without any configuration or connection.
  if (command == "--version") {
    std::cout << rampart::service::GetBuildInfo() << "\n";
    return kExitOk;
  }
  // Help that was asked for goes to standard output with success, so it can be piped; the same
  // text printed after a mistake goes to standard error with kExitUsage.
  if (command == "help" || command == "--help" || command == "-h") {
    std::cout << kUsage;
    return kExitOk;
  }
  // Reached only when no comparison above matched; the quotes make an empty or space-padded
  // command word visible.
  std::cerr << "unknown command \"" << command << "\"\n" << kUsage;
  return kExitUsage;
}

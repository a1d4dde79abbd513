// rampart: options, banner, then the service.
#include <unistd.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "service/build_info.h"
#include "service/init.h"
#include "service/run.h"

namespace {

constexpr std::string_view kUsage =
    "usage: rampart [--config PATH] [--version] [--help]\n"
    "  --config PATH  the configuration file (default: config.yaml beside the executable)\n"
    "  --version      print the build line and exit\n"
    "  --help         print this text and exit\n";

// The same status rampartctl gives for bad usage.
constexpr int kExitUsage = 64;

void Write(FILE* stream, std::string_view text) {
  fwrite(text.data(), 1, text.size(), stream);
  fflush(stream);
}

}  // namespace

// Arguments are handled left to right, so --version or --help ends the program before later ones
// are looked at, and of several --config options the last wins.
int main(int argc, char** argv) {
  std::string config_path;  // empty: beside the executable
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--version") {
      Write(stdout, rampart::service::GetBuildInfo() + "\n");
      return 0;
    }
    if (arg == "--help" || arg == "-h") {
      Write(stdout, kUsage);
      return 0;
    }
    if (arg == "--config") {
      if (i + 1 == argc) {
        Write(stderr, "rampart: option --config needs a PATH\n" + std::string(kUsage));
        return kExitUsage;
      }
      config_path = argv[++i];
      continue;
    }
    // 9 is the length of "--config=". With nothing after the equals sign the argument falls
    // through and is refused as unknown.
    if (arg.rfind("--config=", 0) == 0 && arg.size() > 9) {
      config_path = std::string(arg.substr(9));
      continue;
    }
    Write(stderr, "rampart: unknown option " + std::string(arg) + "\n" + std::string(kUsage));
    return kExitUsage;
  }
  rampart::service::Initialize(argc > 0 ? argv[0] : "", config_path);
  rampart::service::AddBuildInfoMetric();
  std::string banner = rampart::service::GetBuildInfo() + "\n";
  fwrite(banner.data(), 1, banner.size(), stdout);
  // A stdout that is a pipe or file is fully buffered; without the flush the banner could stay
  // unseen while the service runs.
  fflush(stdout);
  rampart::service::Run();
  // Workers that are not waited for end with the process; skip static destructors.
  fflush(stdout);
  // _exit does not flush stdio buffers, hence the fflush just before it.
  _exit(0);
}

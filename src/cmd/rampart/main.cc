// rampart: banner, then the service.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "app/build_info.h"
#include "app/init.h"
#include "app/run.h"

int main(int argc, char** argv) {
  rampart::app::Initialize(argc > 0 ? argv[0] : "");
  std::string banner = rampart::app::GetBuildInfo() + "\n";
  fwrite(banner.data(), 1, banner.size(), stdout);
  fflush(stdout);
  rampart::app::Run();
  // Workers that are not waited for end with the process; skip static destructors.
  fflush(stdout);
  _exit(0);
}

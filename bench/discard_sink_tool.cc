// A log-service stand-in for end-to-end benchmarks of the daemon: answers 200 to every
// request on 127.0.0.1 and keeps nothing. Prints its port as one line, then serves until
// it is killed.
//
//   build/<tree>/bench/discard_sink_tool
#include <unistd.h>

#include <cstdio>

#include "pipeline_common.h"

int main() {
  rampart::bench::DiscardSink sink;
  std::printf("%d\n", sink.port());
  std::fflush(stdout);
  for (;;) pause();
}

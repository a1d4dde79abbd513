/*
 * Checks the rendered metrics text from the outside. The first test reads single numbers with
 * Value and holds them against loose bounds, since they differ from run to run. The build info
 * text is fixed, so the second test compares a registry's whole output.
 */
#include "admin/process_metrics.h"

#include <gtest/gtest.h>

#include <ctime>
#include <regex>
#include <thread>

namespace rampart::admin {
namespace {

// Gives -1 when no sample line matches. The name must follow a newline directly, which keeps the
// "# HELP" and "# TYPE" lines from matching.
double Value(const std::string& text, const std::string& name) {
  std::smatch m;
  std::regex line("\n" + name + " ([0-9.e+]+)\n");
  if (!std::regex_search(text, m, line)) return -1;
  return std::stod(m[1]);
}

TEST(ProcessMetricsTest, FamiliesWithHelpTypeAndValuesOfThisProcess) {
  // Sleeps through the rendering so that at least two threads exist when they are counted.
  std::thread second([] { std::this_thread::sleep_for(std::chrono::milliseconds(300)); });
  // The added newline lets the first family match the patterns that begin with one.
  const std::string text = "\n" + RenderProcessMetrics();
  second.join();
  for (const char* name : {"process_cpu_seconds_total", "process_resident_memory_bytes", "process_virtual_memory_bytes",
                           "process_open_fds", "process_max_fds", "process_threads", "process_start_time_seconds"}) {
    SCOPED_TRACE(name);
    EXPECT_NE(text.find(std::string("\n# HELP ") + name + " "), std::string::npos);
    EXPECT_NE(text.find(std::string("\n# TYPE ") + name + " "), std::string::npos);
  }
  EXPECT_GE(Value(text, "process_threads"), 2);
  EXPECT_GE(Value(text, "process_open_fds"), 3);  // at least the standard streams
  EXPECT_GT(Value(text, "process_resident_memory_bytes"), 1 << 20);
  const double start = Value(text, "process_start_time_seconds");
  EXPECT_LE(start, static_cast<double>(time(nullptr)) + 1);
  EXPECT_GT(start, static_cast<double>(time(nullptr)) - 600);  // this test process started just now
}

TEST(ProcessMetricsTest, BuildInfo) {
  metrics::Metrics registry;
  AddBuildInfoMetric(registry, "0.1.0", "0123abcd");
  EXPECT_EQ(registry.RenderText(),
            "# HELP rampart_build_info The version and commit the daemon was built from.\n"
            "# TYPE rampart_build_info gauge\n"
            "rampart_build_info{version=\"0.1.0\",commit=\"0123abcd\"} 1\n");
}

}  // namespace
}  // namespace rampart::admin

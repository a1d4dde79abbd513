/*
 * Renders figures about the running process as metrics text. RenderProcessMetrics gathers them
 * from system calls and /proc/self and hands each one to Family, which appends its help, type and
 * value lines to one string. AddProcessMetrics registers a collector that renders afresh on each
 * run, while the collector of AddBuildInfoMetric repeats a text formatted once. The functions
 * share no state.
 */
#include "admin/process_metrics.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

namespace rampart::admin {
namespace {

// Names that start with a dot are skipped, which leaves out "." and "..". Gives -1 when the
// directory cannot be opened.
int CountEntries(const char* dir_path) {
  DIR* dir = opendir(dir_path);
  if (dir == nullptr) return -1;
  int count = 0;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(dir);
  return count;
}

// The fields of /proc/self/stat after the command name, numbered as in proc(5)
// from field 3 (state) on; empty when unreadable.
std::vector<std::string> StatFields() {
  std::ifstream in("/proc/self/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> fields;
  size_t close = text.rfind(')');  // the command name may hold blanks and parentheses
  if (close == std::string::npos) return fields;
  // Cutting at the last ")" keeps the split right for odd names: "7 (a) b) S 1" leaves " S 1", so
  // element 0 is the state "S".
  std::istringstream rest(text.substr(close + 1));
  for (std::string f; rest >> f;) fields.push_back(f);
  return fields;
}

// The boot time in seconds since the epoch, from the clocks (the unit's
// ProcSubset=pid hides /proc/stat and its "btime").
double BootTime() {
  timespec real{}, boot{};
  clock_gettime(CLOCK_REALTIME, &real);
  clock_gettime(CLOCK_BOOTTIME, &boot);
  // The nanosecond difference may be negative and still adds up: 100.2 s less 40.7 s is 60 +
  // (-0.5) = 59.5.
  return static_cast<double>(real.tv_sec - boot.tv_sec) + static_cast<double>(real.tv_nsec - boot.tv_nsec) / 1e9;
}

void Family(std::string& out, const char* name, const char* type, const char* help, double value) {
  out += fmt::format("# HELP {} {}\n# TYPE {} {}\n{} {}\n", name, help, name, type, name, value);
}

}  // namespace

std::string RenderProcessMetrics() {
  std::string out;
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const double cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                     static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  Family(out, "process_cpu_seconds_total", "counter", "Total user and system CPU time spent in seconds.", cpu);

  const std::vector<std::string> stat = StatFields();
  const long page = sysconf(_SC_PAGESIZE);
  const long ticks = sysconf(_SC_CLK_TCK);
  // proc(5): field 20 threads, 22 starttime (ticks after boot), 23 vsize, 24 rss (pages).
  auto field = [&](size_t number) -> double {
    // The list starts at field 3, so field 24 is element 21. A number below 3 wraps to a huge
    // index and gives 0, as a missing field does.
    const size_t i = number - 3;
    return i < stat.size() ? std::stod(stat[i]) : 0.0;
  };
  Family(out, "process_resident_memory_bytes", "gauge", "Resident memory size in bytes.",
         field(24) * static_cast<double>(page));
  Family(out, "process_virtual_memory_bytes", "gauge", "Virtual memory size in bytes.", field(23));
  Family(out, "process_open_fds", "gauge", "Number of open file descriptors.",
         CountEntries("/proc/self/fd") - 1);  // less the directory's own descriptor
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  Family(out, "process_max_fds", "gauge", "Maximum number of open file descriptors.",
         static_cast<double>(limit.rlim_cur));
  Family(out, "process_threads", "gauge", "Number of OS threads in the process.", field(20));
  // With 100 ticks a second, a start time of 500 ticks is 5 seconds after boot.
  Family(out, "process_start_time_seconds", "gauge", "Start time of the process since unix epoch in seconds.",
         BootTime() + field(22) / static_cast<double>(ticks));
  return out;
}

void AddProcessMetrics(metrics::Metrics& registry) {
  registry.AddCollector([](std::string& out) { out += RenderProcessMetrics(); });
}

void AddBuildInfoMetric(metrics::Metrics& registry, const std::string& version, const std::string& commit) {
  // Doubled braces are fmt's escape for the literal braces around the labels.
  std::string text = fmt::format(
      "# HELP rampart_build_info The version and commit the daemon was built from.\n"
      "# TYPE rampart_build_info gauge\n"
      "rampart_build_info{{version=\"{}\",commit=\"{}\"}} 1\n",
      version, commit);
  // The text is captured by copy, so the collector does not depend on the caller's strings.
  registry.AddCollector([text](std::string& out) { out += text; });
}

}  // namespace rampart::admin

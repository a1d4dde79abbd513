// How long a repeat offender is banned.
#include "decisions/ledger.h"

#include <gtest/gtest.h>

namespace rampart::decisions {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::seconds;

// `earlier` leaves out the ban being timed, so 1 h with factor 2 and 3 earlier bans gives 3600 * 8
// = 28800 s, which a 5 h cap cuts to 18000. In the last row 2^4000 is beyond a double's range, and
// the result must still be the cap.
TEST(BanSecondsTest, Table) {
  struct {
    const char* name;
    milliseconds ttl, max_ttl;
    double factor;
    int64_t earlier;
    int64_t want;
  } cases[] = {
      {"first offence", hours(1), hours(0), 2, 0, 3600},
      {"second", hours(1), hours(0), 2, 1, 7200},
      {"fourth", hours(1), hours(0), 2, 3, 28800},
      {"capped", hours(1), hours(5), 2, 3, 18000},
      {"cap below ban_ttl keeps ban_ttl", hours(1), seconds(10), 2, 3, 3600},
      {"fractional factor rounds", seconds(10), hours(0), 1.5, 1, 15},
      {"factor 1 is off", hours(1), hours(0), 1, 5, 3600},
      {"no factor is off", hours(1), hours(0), 0, 5, 3600},
      {"never-expiring bans stay so", milliseconds(0), hours(0), 2, 5, 0},
      {"a huge history stays within the cap", seconds(1), hours(24), 2, 4000, 86400},
  };
  for (const auto& c : cases) {
    Options o;
    o.ban_ttl = c.ttl;
    o.repeat_max_ttl = c.max_ttl;
    o.repeat_factor = c.factor;
    // Set for every row, since a zero window alone turns escalation off and would hide what the
    // factor does.
    o.repeat_window = hours(24);
    EXPECT_EQ(BanSeconds(o, c.earlier), c.want) << c.name;
  }
}

}  // namespace
}  // namespace rampart::decisions

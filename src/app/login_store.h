// The log-service store of login records: written by the login recorder, queried by
// device blacklisting.
#pragma once

namespace rampart::app {

inline constexpr char kLoginRecordStore[] = "login_for_defense";

}  // namespace rampart::app

// Texts of the Nacos registry, shared by the code and its tests. The
// "serivce" spelling is part of the log lines as operators know them.
#pragma once

namespace rampart::rivet {

inline constexpr char kInvalidServiceAddr[] = "invalid service addr[{}]";  // the address
inline constexpr char kFailedToRegisterService[] = "failed to register service";
inline constexpr char kFailedToDeregisterService[] = "failed to deregister service";
inline constexpr char kFailedToSelectInstances[] = "failed to select instances: {}";
inline constexpr char kFailedToSubscribe[] = "failed to subscribe serivce[{}]: {}";
inline constexpr char kFailedToUnsubscribe[] = "failed to unsubscribe serivce[{}]: {}";

}  // namespace rampart::rivet

// The RPC service task: IPDisable of the service type Rampart, reachable over
// rivet under the configured service name and registered in Nacos.
#pragma once

#include "base/stop_context.h"
#include "rivet/dispatch.h"

namespace rampart::blacklist {

// Panic lines of an RPC service that cannot start; {} is the error's text.
inline constexpr char kNacosFailedFmt[] = "failed to connect nacos registry: {}";
inline constexpr char kServeFailedFmt[] = "failed to serve rivet: {}";

// The Rampart receiver: its one method IPDisable runs on the blocking-work
// pool (it waits on the log service and Redis).
rivet::Receiver RampartReceiver();

// Creates the Nacos registry from the config, the server under the configured
// name, registers Rampart and serves on rivet_addr until CloseRivetServer.
// A failure to start is logged at panic level. Does not begin serving once
// `stop` has been cancelled.
void RunRivetService(StopContext& stop);

// Closes the server if the task has created one (the result is ignored).
// Safe from any thread and before the server exists.
void CloseRivetServer();

// True while the task's server is bound to its address (readiness).
bool RivetServerListening();

}  // namespace rampart::blacklist

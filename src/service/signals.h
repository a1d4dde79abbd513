// Termination signals delivered into a one-slot queue: from Install() on,
// SIGHUP, SIGQUIT, SIGTERM and SIGINT no longer end the process; WaitFirst()
// returns the first one. Later signals are caught and dropped.
#pragma once

namespace rampart::service {

void InstallTerminationSignals();

// Blocks until the first termination signal arrives; returns its number.
int WaitFirstTerminationSignal();

}  // namespace rampart::service

// The service's own tasks plugged into the shell.
#include "app/run.h"

namespace rampart::app {

ServiceTasks DefaultTasks() {
  ServiceTasks tasks;
  return tasks;
}

}  // namespace rampart::app

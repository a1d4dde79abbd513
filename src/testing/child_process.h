// A program run as a child of the test process (an emulator, a tool, a server), for tests.
// The child gets SIGTERM when the thread that started it ends (so none outlives a crashed
// test): start children from the test's main thread or a fixture. Not thread-safe: one
// thread drives it.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace rampart::testing {

class ChildProcess {
 public:
  // Where the child's standard output goes; its standard error is the test's, or
  // /dev/null with kDiscard.
  enum class Output { kPipe, kDiscard };

  ChildProcess() = default;
  ~ChildProcess() { Stop(); }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Runs `argv` (argv[0] a path, or a name looked up in PATH). False when it could not
  // be started; a program that cannot be executed exits 127.
  bool Start(std::vector<std::string> argv, Output output = Output::kPipe) {
    Stop();
    int fds[2] = {-1, -1};
    if (output == Output::kPipe && pipe(fds) != 0) return false;
    pid_ = fork();
    if (pid_ < 0) {
      if (fds[0] >= 0) close(fds[0]), close(fds[1]);
      return false;
    }
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (output == Output::kPipe) {
        dup2(fds[1], 1);
        close(fds[0]);
        close(fds[1]);
      } else {
        const int devnull = open("/dev/null", O_WRONLY);
        dup2(devnull, 1);
        dup2(devnull, 2);
      }
      std::vector<char*> args;
      for (std::string& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      execvp(args[0], args.data());
      _exit(127);
    }
    if (output == Output::kPipe) {
      close(fds[1]);
      out_ = fds[0];
    }
    return true;
  }

  // The first line of the child's standard output (without the newline), or what was
  // read of it when the output ended or `timeout` passed. Closes the pipe: what the child
  // writes later fails (EPIPE), as for a program whose reader has gone.
  std::string ReadFirstLine(std::chrono::milliseconds timeout = std::chrono::seconds(120)) {
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (out_ >= 0 && std::chrono::steady_clock::now() < deadline) {
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      char c;
      if (read(out_, &c, 1) != 1 || c == '\n') break;
      line += c;
    }
    CloseOutput();
    return line;
  }

  // Sends `signal`, waits for the child (SIGKILL after `grace`) and returns its exit
  // status: -1 when it did not exit normally or was not running.
  int Stop(int signal = SIGTERM, std::chrono::milliseconds grace = std::chrono::seconds(5)) {
    CloseOutput();
    if (pid_ <= 0) return -1;
    kill(pid_, signal);
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + grace;
    pid_t done = 0;
    while ((done = waitpid(pid_, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (done == 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  pid_t pid() const { return pid_; }  // -1 when not running

 private:
  void CloseOutput() {
    if (out_ >= 0) close(out_);
    out_ = -1;
  }

  pid_t pid_ = -1;
  int out_ = -1;
};

}  // namespace rampart::testing

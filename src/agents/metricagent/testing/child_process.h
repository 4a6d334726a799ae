// Runs a program as a child process with a given command line and
// environment, its standard output and error captured in files (tests only).
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/testing/eventually.h"

namespace tq::testing {

class ChildProcess {
 public:
  // Starts `program` with `args` (after the program name) and exactly the
  // environment `env`; output goes to files under `dir` named after `tag`.
  ChildProcess(const std::string& program, const std::vector<std::string>& args, const std::vector<std::string>& env,
               const std::string& dir, const std::string& tag)
      : out_path_(dir + "/" + tag + ".out"), err_path_(dir + "/" + tag + ".err") {
    std::vector<std::string> argv_s = {program};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv, envp;
    for (std::string& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_s = env;
    for (std::string& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (posix_spawn(&pid_, program.c_str(), &fa, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~ChildProcess() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const { return pid_ > 0; }
  int pid() const { return pid_; }

  // The exit status, once the child ended within `limit`; -1 for an end by a
  // signal; nullopt when it still runs.
  std::optional<int> Wait(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    tq::testing::Eventually([this] { return Reaped(); }, limit);
    return status_;
  }

  // Waits until standard output holds `text`; false after `limit` or when the
  // child ended without writing it (checked once more after the end, as the
  // last words may come with it).
  bool WaitForOutput(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    const auto written = [&] { return Out().find(text) != std::string::npos; };
    tq::testing::Eventually([&] { return written() || Reaped(); }, limit);
    return written();
  }

  void Kill(int sig) { ::kill(pid_, sig); }
  std::string Out() const { return Read(out_path_); }
  std::string Err() const { return Read(err_path_); }

 private:
  // True once the child has ended (its status is then kept); never waits.
  bool Reaped() {
    int st = 0;
    if (!status_ && pid_ > 0 && ::waitpid(pid_, &st, WNOHANG) == pid_) status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return status_.has_value();
  }

  static std::string Read(const std::string& path) {
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }

  pid_t pid_ = -1;
  std::optional<int> status_;
  std::string out_path_;
  std::string err_path_;
};

}  // namespace tq::testing

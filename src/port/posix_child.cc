#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <vector>

#include "base/gofmt.h"
#include "port/affinity.h"
#include "port/child.h"
#include "port/process.h"

namespace tq::port {
namespace {

using Clock = std::chrono::steady_clock;

std::string SignalText(int sig) {
  switch (sig) {
    case SIGABRT:
      return "aborted";
    case SIGALRM:
      return "alarm clock";
    case SIGBUS:
      return "bus error";
    case SIGFPE:
      return "floating point exception";
    case SIGHUP:
      return "hangup";
    case SIGILL:
      return "illegal instruction";
    case SIGINT:
      return "interrupt";
    case SIGKILL:
      return "killed";
    case SIGPIPE:
      return "broken pipe";
    case SIGQUIT:
      return "quit";
    case SIGSEGV:
      return "segmentation fault";
    case SIGSYS:
      return "bad system call";
    case SIGTERM:
      return "terminated";
    case SIGTRAP:
      return "trace/breakpoint trap";
    case SIGUSR1:
      return "user defined signal 1";
    case SIGUSR2:
      return "user defined signal 2";
    case SIGXCPU:
      return "CPU time limit exceeded";
    case SIGXFSZ:
      return "file size limit exceeded";
    default:
      return Sprintf("signal %d", sig);
  }
}

// A descriptor closed when it goes out of scope.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { Close(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  bool open() const { return fd_ >= 0; }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  void Reset(int fd) {
    Close();
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// A pipe whose read end (ours) does not block; both ends close on exec, the
// child's copy is made by dup2 in the spawn.
bool MakePipe(Fd& rd, Fd& wr) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return false;
  rd.Reset(p[0]);
  wr.Reset(p[1]);
  return ::fcntl(p[0], F_SETFL, O_NONBLOCK) == 0;
}

bool IsExecutableFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// argv[0] as a path to run: as given with a slash, else the first executable
// regular file of that name in an absolute PATH directory.
Result<std::string> ProgramPath(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  if (!name.empty()) {
    const std::string path = Getenv("PATH").value_or("");
    size_t start = 0;
    while (start <= path.size()) {
      size_t end = path.find(':', start);
      if (end == std::string::npos) end = path.size();
      const std::string dir = path.substr(start, end - start);
      start = end + 1;
      if (dir.empty() || dir[0] != '/') continue;  // never the current directory
      const std::string candidate = dir + "/" + name;
      if (IsExecutableFile(candidate)) return candidate;
    }
  }
  return Error::New(ErrorCode::kNotFound, Sprintf("exec: %q: executable file not found in $PATH", name));
}

bool HasNul(const std::string& s) { return s.find('\0') != std::string::npos; }

// Collects one output stream up to its limit.
struct Sink {
  Fd fd;
  std::string* text;
  size_t limit;
  bool* cut;

  // Reads what is there now, a bounded amount so that a child writing
  // without pause cannot hold the caller; false once the stream has ended.
  bool Drain() {
    char buf[65536];
    for (int i = 0; i < 8; ++i) {
      const ssize_t n = ::read(fd.get(), buf, sizeof buf);
      if (n > 0) {
        const size_t got = static_cast<size_t>(n);
        const size_t room = limit - text->size();
        text->append(buf, got < room ? got : room);
        if (got > room) *cut = true;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
      fd.Close();  // end of stream, or an error that ends it as well
      return false;
    }
    return true;
  }
};

std::string WaitText(int status) {
  if (WIFEXITED(status)) return Sprintf("exit status %d", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    std::string s = "signal: " + SignalText(WTERMSIG(status));
    if (WCOREDUMP(status)) s += " (core dumped)";
    return s;
  }
  return Sprintf("wait status %d", status);
}

}  // namespace

std::vector<std::string> ChildEnviron() {
  std::vector<std::string> env = Environ();
  std::erase_if(env, [](const std::string& e) { return e.rfind("TQ_", 0) == 0; });
  return env;
}

ChildResult RunChild(const ChildOptions& opts) {
  ChildResult res;
  if (opts.argv.empty()) {
    res.error = Error::New(ErrorCode::kInvalid, "exec: no command");
    return res;
  }
  Result<std::string> program = ProgramPath(opts.argv[0]);
  if (!program.ok()) {
    res.error = program.error();
    return res;
  }
  const auto start_error = [&](int err) { return Error::New(Sprintf("fork/exec %s: %s", *program, ErrnoText(err))); };

  std::vector<std::string> env;
  for (const std::string& e : opts.env) {
    if (e.rfind("TQ_", 0) == 0 || e.find('=') == std::string::npos) continue;
    env.push_back(e);
  }
  bool nul = HasNul(*program);
  for (const std::string& a : opts.argv) nul = nul || HasNul(a);
  for (const std::string& e : env) nul = nul || HasNul(e);
  if (nul) {
    res.error = start_error(EINVAL);
    return res;
  }
  std::vector<char*> argv;
  for (const std::string& a : opts.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  Sink out{Fd(), &res.out, opts.stdout_limit, &res.out_cut};
  Sink err{Fd(), &res.err, opts.stderr_limit, &res.err_cut};
  Fd out_w, err_w, wake_r, wake_w;
  if (!MakePipe(out.fd, out_w) || !MakePipe(err.fd, err_w) || !MakePipe(wake_r, wake_w)) {
    res.error = Error::New("pipe: " + ErrnoText(errno));
    return res;
  }

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out_w.get(), 1);
  posix_spawn_file_actions_adddup2(&fa, err_w.get(), 2);
  // Descriptors other threads open meanwhile without close-on-exec too.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigemptyset(&all);
  for (int s = 1; s < SIGRTMIN; ++s) {
    if (s != SIGKILL && s != SIGSTOP) sigaddset(&all, s);
  }
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setpgroup(&attr, 0);  // its own group, killed as a whole
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

  pid_t pid = -1;
  int rc = 0;
  {
    // The child inherits this thread's processor mask: an open one.
    const UnpinnedThread unpinned;
    rc = ::posix_spawn(&pid, program->c_str(), &fa, &attr, argv.data(), envp.data());
  }
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  out_w.Close();
  err_w.Close();
  if (rc != 0) {
    res.error = start_error(rc);
    return res;
  }

  // Lets poll see the child's end even when something else holds its pipes;
  // without it (old kernels) the end is looked for once the pipes are shut.
  Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));

  enum class Stop { kNone, kTimeout, kCanceled, kFailed };
  Stop stop = Stop::kNone;
  {
    // Destroyed before the wake pipe it writes to.
    CloseWatch canceled(opts.cancel.get(), [&wake_w] {
      const char byte = 1;
      (void)!::write(wake_w.get(), &byte, 1);
    });

    std::optional<Clock::time_point> deadline;
    if (opts.time_limit > Duration::zero()) deadline = Clock::now() + opts.time_limit;
    bool reaped = false;
    int status = 0;
    while (out.fd.open() || err.fd.open() || !reaped) {
      int timeout = -1;
      if (deadline) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
        timeout = left < 0 ? 0 : left > 1000000 ? 1000000 : static_cast<int>(left);
      }
      if (!pidfd.open() && !out.fd.open() && !err.fd.open() && (timeout < 0 || timeout > 10)) timeout = 10;
      pollfd p[4] = {{wake_r.get(), POLLIN, 0},
                     {out.fd.get(), POLLIN, 0},
                     {err.fd.get(), POLLIN, 0},
                     {reaped ? -1 : pidfd.get(), POLLIN, 0}};
      const int n = ::poll(p, 4, timeout);
      if (n < 0 && errno != EINTR) {
        res.error = Error::New("poll: " + ErrnoText(errno));
        stop = Stop::kFailed;
        break;
      }
      if (n > 0 && p[0].revents != 0) {
        stop = Stop::kCanceled;
        break;
      }
      if (n > 0 && p[1].revents != 0) out.Drain();
      if (n > 0 && p[2].revents != 0) err.Drain();
      if (!reaped && (!pidfd.open() || (n > 0 && p[3].revents != 0))) {
        pid_t w;
        do {
          w = ::waitpid(pid, &status, WNOHANG);
        } while (w < 0 && errno == EINTR);
        if (w == pid) {
          reaped = true;
          res.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
          res.term_signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
          if (status != 0) res.error = Error::New(WaitText(status));
        }
      }
      if (deadline && Clock::now() >= *deadline && (out.fd.open() || err.fd.open() || !reaped)) {
        stop = Stop::kTimeout;
        break;
      }
    }

    if (stop != Stop::kNone) {
      // The group outlives its leader as long as a member is left, so its id
      // is still ours to signal when only a grandchild holds the pipes.
      ::kill(-pid, SIGKILL);
      if (!reaped) {
        ::kill(pid, SIGKILL);
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        res.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        res.term_signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
      }
      // What was written before the end; a process that left the group
      // could still hold the pipes, so nothing more is waited for.
      if (out.fd.open()) out.Drain();
      if (err.fd.open()) err.Drain();
      if (stop != Stop::kFailed) {
        std::string why = stop == Stop::kTimeout ? "context deadline exceeded" : "context canceled";
        if (status != 0) why += " (" + WaitText(status) + ")";
        res.error = Error::New(stop == Stop::kTimeout ? ErrorCode::kTimeout : ErrorCode::kCanceled, why);
      }
    }
  }
  return res;
}

}  // namespace tq::port

// Signal arrivals are turned into bytes on a pipe by an async-signal-safe
// handler (the self-pipe); a reader task turns the bytes back into calls.
// Unlike a signal mask this works whatever threads exist already.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "base/gofmt.h"
#include "base/task.h"
#include "port/signals.h"

namespace tq::port {

namespace {

int g_pipe_write = -1;  // set once before the handlers are installed

void OnSignal(int signo) {
  const int saved = errno;
  const unsigned char b = static_cast<unsigned char>(signo);
  // The pipe is non-blocking: with a full pipe the arrival is dropped, as a
  // pending signal of the same kind would be.
  [[maybe_unused]] ssize_t n = ::write(g_pipe_write, &b, 1);
  errno = saved;
}

std::mutex g_mu;
bool g_installed = false;

}  // namespace

std::string_view StopSignalName(StopSignal s) { return s == StopSignal::kInterrupt ? "interrupt" : "terminated"; }

int StopSignalNumber(StopSignal s) { return s == StopSignal::kInterrupt ? SIGINT : SIGTERM; }

Error NotifyStopSignals(std::function<void(StopSignal)> deliver) {
  std::lock_guard<std::mutex> lock(g_mu);
  if (g_installed) return Error::New("stop signals are already routed");
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Error::New(Sprintf("pipe: %s", std::strerror(errno)));
  ::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK);
  g_pipe_write = fds[1];
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int signo : {SIGINT, SIGTERM}) {
    if (::sigaction(signo, &sa, nullptr) != 0) return Error::New(Sprintf("sigaction: %s", std::strerror(errno)));
  }
  g_installed = true;
  const int read_fd = fds[0];
  Go("signals", [read_fd, deliver = std::move(deliver)] {
    for (;;) {
      unsigned char b = 0;
      const ssize_t n = ::read(read_fd, &b, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      deliver(b == SIGINT ? StopSignal::kInterrupt : StopSignal::kTerminate);
    }
  });
  return Error();
}

Error SendStopSignal(int pid, StopSignal s) {
  if (::kill(pid, StopSignalNumber(s)) != 0) return Error::New(Sprintf("kill %d: %s", pid, std::strerror(errno)));
  return Error();
}

}  // namespace tq::port

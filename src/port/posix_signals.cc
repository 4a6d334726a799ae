// Stop signals are taken synchronously: routing blocks them in the calling
// thread, so that every thread started afterwards blocks them too, and a task
// of the platform layer reads them from a signalfd. A thread started before
// the routing may still have them unblocked; for those the handler turns an
// arrival into a byte on a pipe (the self-pipe) that the same task reads.
// Taking signals synchronously does not depend on which thread the kernel
// picks nor on when a handler gets to run (a thread sanitizer defers
// handlers, and could lose an arrival that way). Both descriptors are
// non-blocking: a signal that poll saw pending on the signalfd may still be
// taken by an unblocked thread's handler before the read, and arrive on the
// pipe instead; a blocking read would then wait for the next signal.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>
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
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  if (int rc = ::pthread_sigmask(SIG_BLOCK, &stop, nullptr); rc != 0) {
    return Error::New(Sprintf("pthread_sigmask: %s", std::strerror(rc)));
  }
  const int sfd = ::signalfd(-1, &stop, SFD_CLOEXEC | SFD_NONBLOCK);
  if (sfd < 0) return Error::New(Sprintf("signalfd: %s", std::strerror(errno)));
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return Error::New(Sprintf("pipe: %s", std::strerror(errno)));
  g_pipe_write = fds[1];
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int signo : {SIGINT, SIGTERM}) {
    if (::sigaction(signo, &sa, nullptr) != 0) return Error::New(Sprintf("sigaction: %s", std::strerror(errno)));
  }
  g_installed = true;
  const int pipe_read = fds[0];
  // Started after the mask: this task blocks the signals as well.
  Go("signals", [sfd, pipe_read, deliver = std::move(deliver)] {
    const auto stop_signal = [](uint32_t signo) {
      return signo == SIGINT ? StopSignal::kInterrupt : StopSignal::kTerminate;
    };
    pollfd fds[2] = {{sfd, POLLIN, 0}, {pipe_read, POLLIN, 0}};
    for (;;) {
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      signalfd_siginfo si{};
      while (::read(sfd, &si, sizeof si) == static_cast<ssize_t>(sizeof si)) deliver(stop_signal(si.ssi_signo));
      unsigned char b = 0;
      while (::read(pipe_read, &b, 1) == 1) deliver(stop_signal(b));
    }
  });
  return Error();
}

Error SendStopSignal(int pid, StopSignal s) {
  if (::kill(pid, StopSignalNumber(s)) != 0) return Error::New(Sprintf("kill %d: %s", pid, std::strerror(errno)));
  return Error();
}

}  // namespace tq::port

#include <dirent.h>
#include <sched.h>
#include <string.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "port/affinity.h"

namespace tq::port {
namespace {

Error SysError(const char* op, int err) { return Error::New(std::string(op) + ": " + ::strerror(err)); }

}  // namespace

Error LimitToOneProcessor() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) return SysError("sched_getaffinity", errno);
  int cpu = ::sched_getcpu();
  if (cpu < 0 || cpu >= CPU_SETSIZE || !CPU_ISSET(cpu, &allowed)) {
    cpu = -1;
    for (int i = 0; i < CPU_SETSIZE; ++i) {
      if (CPU_ISSET(i, &allowed)) {
        cpu = i;
        break;
      }
    }
    if (cpu < 0) return Error::New("no processor allowed");
  }
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  // The calling thread first: threads it starts from now on inherit the mask.
  if (::sched_setaffinity(0, sizeof one, &one) != 0) return SysError("sched_setaffinity", errno);
  // Then every thread that already runs.
  DIR* dir = ::opendir("/proc/self/task");
  if (!dir) return Error();
  while (dirent* e = ::readdir(dir)) {
    char* end = nullptr;
    const long tid = std::strtol(e->d_name, &end, 10);
    if (end == e->d_name || *end != '\0' || tid <= 0) continue;
    ::sched_setaffinity(static_cast<pid_t>(tid), sizeof one, &one);  // a thread that just ended is no matter
  }
  ::closedir(dir);
  return Error();
}

int AllowedProcessors() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) return 0;
  return CPU_COUNT(&allowed);
}

}  // namespace tq::port

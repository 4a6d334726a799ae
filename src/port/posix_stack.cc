#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>

#include <cstdint>
#include <cstdlib>

#include "base/gofmt.h"
#include "port/stack.h"

namespace tq::port {

namespace {

std::string Demangle(const char* name) {
  int status = 0;
  char* out = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  if (status != 0 || out == nullptr) return name;
  std::string s(out);
  std::free(out);
  return s;
}

}  // namespace

__attribute__((noinline)) std::vector<void*> CaptureStack(int skip) {
  constexpr int kMax = 64;
  constexpr int kRoom = kMax + 16;
  // Our caller's frame is the one returning to where this call returns;
  // searching for it copes with frames a sanitizer's interceptor adds.
  void* const caller = __builtin_return_address(0);
  void* buf[kRoom];
  const int n = ::backtrace(buf, kRoom);
  int first = 1;
  for (int i = 0; i < n && i < 8; ++i) {
    if (buf[i] == caller) {
      first = i;
      break;
    }
  }
  first += skip > 0 ? skip : 0;
  std::vector<void*> out;
  for (int i = first; i < n && static_cast<int>(out.size()) < kMax; ++i) out.push_back(buf[i]);
  return out;
}

std::string FormatStack(std::span<void* const> frames) {
  std::string out;
  for (size_t i = 0; i < frames.size(); ++i) {
    const auto addr = reinterpret_cast<uintptr_t>(frames[i]);
    Dl_info info{};
    std::string where = "??";
    std::string module = "??";
    uintptr_t module_off = addr;
    if (::dladdr(frames[i], &info) != 0) {
      if (info.dli_sname != nullptr) {
        where = Demangle(info.dli_sname) +
                Sprintf("+0x%x", static_cast<uint64_t>(addr - reinterpret_cast<uintptr_t>(info.dli_saddr)));
      }
      if (info.dli_fname != nullptr) module = info.dli_fname;
      module_off = addr - reinterpret_cast<uintptr_t>(info.dli_fbase);
    }
    // A return address points after the call; one byte back lies inside it.
    if (module_off > 0) --module_off;
    out += Sprintf("#%d %s (%s+0x%x)\n", i, where, module, static_cast<uint64_t>(module_off));
  }
  return out;
}

}  // namespace tq::port

// Stack traces of the calling thread, for the reports of unexpected failures.
//
// `CaptureStack` is cheap (return addresses only); `FormatStack` turns them
// into text later, when a report is written. Both are safe from any thread.
#pragma once

#include <span>
#include <string>
#include <vector>

namespace tq::port {

// The return addresses of the calling thread's stack, innermost first, without
// CaptureStack's own frame and the `skip` frames inside it. At most 64.
std::vector<void*> CaptureStack(int skip = 0);

// One line per frame, each ending in a line feed:
//   #2 tq::checkin::State::Ok()+0x2d (/usr/bin/tq-vitess-metrics+0x5a1f3)
// The function is named where the module's dynamic symbol table holds it (link
// with -rdynamic to name the functions of the program itself; "??" otherwise);
// the module and the offset inside it always follow, which `addr2line -e
// <module> <offset>` turns into a file and line.
std::string FormatStack(std::span<void* const> frames);

}  // namespace tq::port

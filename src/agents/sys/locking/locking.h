// The single-instance lock: one agent per agent name and host.
//
// The lock is an exclusive, non-blocking advisory lock on a file in the lock
// directory; the file stays open, and so locked, for the life of the process
// (the operating system releases it when the process ends, however it ends).
#pragma once

#include <string>

#include "base/error.h"
#include "port/lock.h"

namespace tq::locking {

// Creates `dir` with its parents (permission 0755; failure is fatal: "error
// creating locking directory (<dir>): <err>"), opens or creates `dir/name`
// (read-only, created with permission 0400) and locks it. Errors: the open
// error, or "Cannot lock file" (code kBusy) when another process (or another
// lock in this one) holds it.
Error LockProcess(const std::string& dir, const std::string& name);

// Takes the lock on an open file without waiting; "Cannot lock file" (kBusy)
// when it is held elsewhere.
Error LockFile_NoBlock(port::FileLock& file);

}  // namespace tq::locking

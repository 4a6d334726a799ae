/*
 * Takes a file lock for the process and keeps it by parking the open file in a list that is never
 * destroyed, so the lock does not end with the call or with static destruction.
 */
#include "agents/sys/locking/locking.h"

#include <memory>
#include <mutex>
#include <vector>

#include "log/log.h"
#include "port/fs.h"

namespace tq::locking {

namespace {

// Lock files stay open until the process ends.
std::mutex g_mu;
std::vector<std::unique_ptr<port::FileLock>>& Held() {
  static auto* held = new std::vector<std::unique_ptr<port::FileLock>>();
  return *held;
}

}  // namespace

// A failing `TryLock` passes on its own error, while a lock held elsewhere becomes kBusy, so
// callers can tell the two apart.
Error LockFile_NoBlock(port::FileLock& file) {
  TQ_ASSIGN_OR_RETURN(const bool locked, file.TryLock());
  return locked ? Error() : Error::New(ErrorCode::kBusy, "Cannot lock file");
}

Error LockProcess(const std::string& dir, const std::string& name) {
  if (Error err = port::MkdirAll(dir, 0755)) log::Fatalf("error creating locking directory (%s): %s", dir, err);
  TQ_ASSIGN_OR_RETURN(std::unique_ptr<port::FileLock> file, port::FileLock::Open(dir + "/" + name, 0400));
  if (!file) return Error::New("OpenFile returned nil");
  // Returns before the list is touched, so only files whose lock was obtained are kept.
  TQ_RETURN_IF_ERROR(LockFile_NoBlock(*file));
  std::lock_guard<std::mutex> lock(g_mu);
  Held().push_back(std::move(file));
  return Error();
}

}  // namespace tq::locking

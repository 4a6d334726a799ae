// A log file that rotates by size.
//
// Before every write the writer checks the file: if it vanished (deleted or
// moved away) it is reopened at its path; if the write would make it larger
// than `MaxSize`, it is renamed to a backup named after the minute of the
// rotation (path.YYYYMMDD.hhmm in UTC, then .1, .2 within the same minute) and
// a fresh file is opened. Backups beyond `MaxBackups` are deleted, oldest
// first. A write is never split across files. When the rename fails (a full
// or read-only directory, say), writing goes on in the full file, the failure
// is offered once through `TakeNotice`, and rotation is tried again a minute
// later. Not safe for concurrent use: the logger serialises its writes.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "port/fs.h"

namespace tq::logfile {

struct Options {
  int64_t MaxSize = 0;         // bytes; 0 or less: never rotate
  int MaxBackups = 0;          // 0 or less: keep all
  bool CaptureStderr = false;  // accepted and stored; no effect on this platform
  bool CaptureStdout = false;  // accepted and stored; no effect on this platform
};

struct backupInfo {
  std::string ts;  // YYYYMMDD.hhmm
  int64_t index = 0;
};

class logFileWriter {
 public:
  logFileWriter(std::string fileName, Options opts, const Clock& clock)
      : fileName_(std::move(fileName)), opts_(opts), clock_(clock) {}

  // Checks the file (reopen, rotate) and appends `bytes` whole.
  Error Write(std::string_view bytes);
  // Closes the file; an error when none is open.
  Error Close();
  // Once per failed rotation (until one succeeds again): what went wrong, for
  // the logger to write as a line of its own.
  std::optional<std::string> TakeNotice();

  // The backups of this file, newest first.
  std::vector<backupInfo> listBackups() const;

 private:
  Error checkBeforeWrite(size_t n);
  Error rotate();

  std::string fileName_;
  std::unique_ptr<port::File> file_;
  Options opts_;
  std::optional<backupInfo> lastBackup_;
  std::optional<Time> retryAt_;  // set while rotation fails
  std::optional<std::string> notice_;
  const Clock& clock_;
};

inline constexpr Duration kRotateRetry = std::chrono::minutes(1);

// Builds the writer and opens the file at once; the open error if that fails.
Result<std::unique_ptr<logFileWriter>> New(const std::string& path, int64_t maxSize, int maxBackups, bool captureStderr,
                                           bool captureStdout, const Clock& clock = RealClock());

}  // namespace tq::logfile

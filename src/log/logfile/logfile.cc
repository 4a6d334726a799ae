/*
 * Appends log text to a file and moves the full file aside under a name built from the UTC minute.
 * Each write first passes through `checkBeforeWrite`, which may drop the handle, call `rotate` and
 * open the path again. The names on disk are the only lasting record of backups: they are parsed
 * to prune old ones and to find the next free index, and `lastBackup_` caches the newest in
 * between.
 */
#include "log/logfile/logfile.h"

#include <algorithm>
#include <charconv>
#include <ctime>

#include "base/gofmt.h"

namespace tq::logfile {

namespace {

constexpr unsigned kFileMode = 0640;

// Empty text fails, so a backup name ending in a bare dot is not taken for one with an index.
bool AllDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The part after "path." of a backup's name: ^\d{8}\.\d{4}(?:\.\d+)?$
std::optional<backupInfo> ParseBackupSuffix(std::string_view rest) {
  // The length test must come first, since it makes `rest[8]` and the substrings valid: 8 digits,
  // a dot and 4 digits are 13 characters.
  if (rest.size() < 13 || rest[8] != '.' || !AllDigits(rest.substr(0, 8)) || !AllDigits(rest.substr(9, 4))) {
    return std::nullopt;
  }
  backupInfo info{std::string(rest.substr(0, 13)), 0};
  if (rest.size() == 13) return info;
  if (rest[13] != '.') return std::nullopt;
  const std::string_view index = rest.substr(14);
  if (!AllDigits(index)) return std::nullopt;
  auto [ptr, ec] = std::from_chars(index.data(), index.data() + index.size(), info.index);
  if (ec != std::errc() || ptr != index.data() + index.size()) return std::nullopt;  // too large
  return info;
}

}  // namespace

std::vector<backupInfo> logFileWriter::listBackups() const {
  std::string path = fileName_;
  std::replace(path.begin(), path.end(), '\\', '/');
  const size_t slash = path.rfind('/');
  // "agent.log" lists ".", "/agent.log" lists "/", and "/var/log/agent.log" lists "/var/log".
  const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  const std::string prefix = (slash == std::string::npos ? path : path.substr(slash + 1)) + ".";
  std::vector<backupInfo> out;
  Result<std::vector<std::string>> names = port::ListDir(dir);
  if (!names.ok()) return out;
  for (const std::string& name : *names) {
    // The prefix ends in a dot, so the live file itself never matches.
    if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) continue;
    if (std::optional<backupInfo> info = ParseBackupSuffix(std::string_view(name).substr(prefix.size()))) {
      out.push_back(std::move(*info));
    }
  }
  // The timestamps have a fixed width, so comparing them as text orders them by time. The index
  // compares as a number, which puts .10 before .2.
  std::sort(out.begin(), out.end(),
            [](const backupInfo& a, const backupInfo& b) { return a.ts != b.ts ? a.ts > b.ts : a.index > b.index; });
  return out;
}

static std::string BackupName(const std::string& path, const backupInfo& b) {
  std::string name = path + "." + b.ts;
  if (b.index > 0) name += "." + std::to_string(b.index);
  return name;
}

// The caller must have dropped `file_` before this and reopen the path afterwards, whether or not
// the rename worked.
Error logFileWriter::rotate() {
  std::optional<std::vector<backupInfo>> listed;
  if (opts_.MaxBackups > 0) {
    listed = listBackups();
    if (static_cast<int64_t>(listed->size()) >= opts_.MaxBackups) {
      // Makes room for the backup about to be created: with `MaxBackups` 3 and three listed, the
      // entry at position 2, the oldest, goes, and the rename brings the count back to 3.
      for (size_t i = static_cast<size_t>(opts_.MaxBackups) - 1; i < listed->size(); ++i) {
        (void)port::Remove(BackupName(fileName_, (*listed)[i]));
      }
      listed->resize(static_cast<size_t>(opts_.MaxBackups) - 1);
    }
  }
  const std::time_t now = static_cast<std::time_t>(UnixSeconds(clock_.Now()));
  std::tm tm{};
  gmtime_r(&now, &tm);
  char ts[32];
  std::strftime(ts, sizeof ts, "%Y%m%d.%H%M", &tm);
  // The first rotation, or the first after a failed rename, learns the newest backup from the
  // disk, so a restarted process continues the numbering within the same minute.
  if (!lastBackup_) {
    if (!listed) listed = listBackups();
    lastBackup_ = listed->empty() ? backupInfo{} : listed->front();
  }
  if (lastBackup_->ts == ts) {
    ++lastBackup_->index;
  } else {
    lastBackup_->ts = ts;
    lastBackup_->index = 0;
  }
  const std::string backup = BackupName(fileName_, *lastBackup_);
  if (Error err = port::Rename(fileName_, backup)) {
    lastBackup_.reset();  // the name was not taken: find it anew next time
    return err;
  }
  return Error();
}

Error logFileWriter::checkBeforeWrite(size_t n) {
  if (file_) {
    // Looks at the path, not the open handle, which would still be valid after the file was
    // deleted or renamed.
    Result<port::FileInfo> info = port::Stat(fileName_);
    if (!info.ok()) {
      file_.reset();  // deleted or moved away: start a new file at the path
    } else if (opts_.MaxSize > 0 && info->size + static_cast<int64_t>(n) > opts_.MaxSize &&
               (!retryAt_ || clock_.Now() >= *retryAt_)) {
      // From here `file_` is empty on both outcomes, so the open below yields a fresh file after a
      // rename, or the same full file after a failure.
      file_.reset();
      if (Error err = rotate()) {
        // Logging goes on in the full file; a failure is reported once and
        // tried again a minute later, not on every line.
        if (!retryAt_) {
          notice_ = Sprintf("cannot rotate log file %s: %v; writing on to it and trying again every %v", fileName_, err,
                            kRotateRetry);
        }
        retryAt_ = clock_.Now() + kRotateRetry;
      } else {
        // Ends the quiet period, so a later failure is reported again.
        retryAt_.reset();
      }
    }
  }
  if (!file_) {
    TQ_ASSIGN_OR_RETURN(file_, port::File::OpenAppend(fileName_, kFileMode));
  }
  return Error();
}

Error logFileWriter::Write(std::string_view bytes) {
  TQ_RETURN_IF_ERROR(checkBeforeWrite(bytes.size()));
  return file_->Write(bytes);
}

std::optional<std::string> logFileWriter::TakeNotice() {
  std::optional<std::string> n = std::move(notice_);
  // A moved-from optional still counts as set; without the reset the notice would be offered
  // again.
  notice_.reset();
  return n;
}

Error logFileWriter::Close() {
  if (!file_) return Error::New(ErrorCode::kInvalid, "invalid argument");
  // Emptied before closing, so even a failed close leaves the writer without a file and the next
  // `Write` opens one.
  std::unique_ptr<port::File> f = std::move(file_);
  return f->Close();
}

Result<std::unique_ptr<logFileWriter>> New(const std::string& path, int64_t maxSize, int maxBackups, bool captureStderr,
                                           bool captureStdout, const Clock& clock) {
  auto w = std::make_unique<logFileWriter>(path, Options{maxSize, maxBackups, captureStderr, captureStdout}, clock);
  // An empty write adds no bytes but runs the open, so a bad path fails here and not at the first
  // log line.
  TQ_RETURN_IF_ERROR(w->Write(""));
  return w;
}

}  // namespace tq::logfile

#include "log/log.h"

#include <algorithm>
#include <atomic>
#include <ctime>
#include <mutex>
#include <stdexcept>

#include "port/process.h"

namespace tq::log {

namespace internal {
std::atomic<int> g_level{INFO};
}  // namespace internal

namespace {

// "2024/05/06 07:08:09 ": local date and time, as every line starts.
void AppendStamp(std::string& text) {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  text.append(stamp, std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm));
}

// The level tag and, at INFO and more verbose, the process id.
void AppendTag(std::string& text, std::string_view tag) {
  text += '[';
  text += tag;
  text += "] ";
  if (internal::g_level.load(std::memory_order_relaxed) >= INFO) {
    text += "pid[";
    text += std::to_string(port::Pid());
    text += "] ";
  }
}

// A WARN line written by the output itself (it cannot log through Emit: the
// output's lock is held while it writes).
std::string WarnLine(std::string_view message) {
  std::string text;
  AppendStamp(text);
  AppendTag(text, "WARN");
  text += message;
  text += '\n';
  return text;
}

class StderrSink final : public Sink {
 public:
  Error Write(std::string_view line) override {
    port::WriteStderr(line);
    return Error();
  }
};

class FileSink final : public Sink {
 public:
  explicit FileSink(std::unique_ptr<logfile::logFileWriter> w) : w_(std::move(w)) {}
  Error Write(std::string_view line) override {
    Error err = w_->Write(line);
    if (std::optional<std::string> notice = w_->TakeNotice()) (void)w_->Write(WarnLine(*notice));
    return err;
  }

 private:
  std::unique_ptr<logfile::logFileWriter> w_;
};

struct Outlet {
  std::mutex mu;  // serialises whole lines and guards the fields below
  std::unique_ptr<Sink> sink = std::make_unique<StderrSink>();
  bool source_location = false;
};

Outlet& TheOutput() {
  static Outlet* out = new Outlet();  // lives for the whole process, also during exit
  return *out;
}

std::mutex g_level_mu;

std::string_view BaseName(std::string_view path) {
  const size_t slash = path.find_last_of("/\\");
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::string LevelName(int level) {
  static constexpr const char* kNames[] = {"DISABLED", "FATAL", "ERROR", "WARN", "INFO", "VERBOSE", "DEBUG", "SOURCE"};
  if (level >= 0 && level <= SOURCE) return kNames[level];
  return std::to_string(level);
}

void SetLevel(int level) {
  level = std::clamp(level, static_cast<int>(DISABLED), static_cast<int>(SOURCE));
  std::lock_guard<std::mutex> lock(g_level_mu);
  const bool source = level == SOURCE;
  {
    Outlet& out = TheOutput();
    std::lock_guard<std::mutex> out_lock(out.mu);
    out.source_location = source;
  }
  internal::g_level.store(source ? DEBUG : level, std::memory_order_relaxed);
}

int GetLevel() { return internal::g_level.load(std::memory_order_relaxed); }

Error UseLogfile(const std::string& path, const logfile::Options* options) {
  const logfile::Options o = options ? *options : logfile::Options{};
  TQ_ASSIGN_OR_RETURN(std::unique_ptr<logfile::logFileWriter> w,
                      logfile::New(path, o.MaxSize, o.MaxBackups, o.CaptureStderr, o.CaptureStdout));
  SetSink(std::make_unique<FileSink>(std::move(w)));
  return Error();
}

void SetSink(std::unique_ptr<Sink> sink) {
  Outlet& out = TheOutput();
  std::lock_guard<std::mutex> lock(out.mu);
  out.sink = sink ? std::move(sink) : std::make_unique<StderrSink>();
}

namespace internal {

void Emit(std::string_view tag, const std::source_location& loc, std::string_view message) {
  std::string text;
  text.reserve(message.size() + 64);
  AppendStamp(text);
  Outlet& out = TheOutput();
  std::lock_guard<std::mutex> lock(out.mu);
  if (out.source_location) {
    text += BaseName(loc.file_name());
    text += ':';
    text += std::to_string(loc.line());
    text += ": ";
  }
  AppendTag(text, tag);
  text += message;
  if (text.back() != '\n') text += '\n';
  // A line that cannot be written is lost; the next one tries again.
  (void)out.sink->Write(text);
}

}  // namespace internal

void Output(std::string_view text) {
  std::string line;
  line.reserve(text.size() + 24);
  AppendStamp(line);
  line += text;
  if (line.back() != '\n') line += '\n';
  Outlet& out = TheOutput();
  std::lock_guard<std::mutex> lock(out.mu);
  (void)out.sink->Write(line);
}

namespace internal {

void Die() {
  Outlet& out = TheOutput();
  out.mu.lock();  // let a line being written finish; never released
  port::Exit(1);
}

void RaisePanic(std::string message) { throw std::runtime_error(std::move(message)); }

}  // namespace internal
}  // namespace tq::log

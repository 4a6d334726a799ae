// The process-wide levelled logger.
//
// Every task may log at any time; whole lines are written one at a time and
// never interleave. A call below the current level returns before formatting.
// Lines read
//   2024/05/06 07:08:09 [INFO] pid[4321] Using aggregator URI 127.0.0.1:8034
// (local date and time; the process id only while the level is INFO or more
// verbose; at SOURCE the caller's file and line follow the time). Output goes
// to standard error until `UseLogfile` switches it to a rotating file.
//
// The f-forms take a printf-style format (see base/gofmt.h), the ln-forms
// print their operands separated by spaces, and `Fatal` concatenates them
// (a space only between two operands that are not texts). The fatal forms end
// the process with exit status 1, also when the level hides the line.
#pragma once

#include <memory>
#include <source_location>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/gofmt.h"
#include "log/logfile/logfile.h"

namespace tq::log {

enum LogLevel : int {
  DISABLED = 0,
  FATAL = 1,
  ERROR = 2,
  WARN = 3,
  INFO = 4,
  VERBOSE = 5,
  DEBUG = 6,
  SOURCE = 7,
};

// "DISABLED" ... "SOURCE"; other values print as their number.
std::string LevelName(int level);

// Clamps to 0..7; 7 stores 6 and turns the caller's file and line on.
void SetLevel(int level);
// The stored level (0..6).
int GetLevel();

// Where finished lines go.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual Error Write(std::string_view line) = 0;
};

// Switches the output to a rotating file at `path` (`options` absent: no
// rotation, keep all). On failure the output stays as it was.
Error UseLogfile(const std::string& path, const logfile::Options* options = nullptr);
// Replaces the output; nullptr restores standard error. For embedding and tests.
void SetSink(std::unique_ptr<Sink> sink);

// Writes `text` as one line after the date and time, whatever the level and
// without a level tag or process id of its own: for lines that carry their
// own (the framework's fatal exits). The caller decides whether to write.
void Output(std::string_view text);

namespace internal {
extern std::atomic<int> g_level;
inline bool Enabled(int level) { return g_level.load(std::memory_order_relaxed) >= level; }
void Emit(std::string_view tag, const std::source_location& loc, std::string_view message);
[[noreturn]] void Die();
[[noreturn]] void RaisePanic(std::string message);
}  // namespace internal

// A format text together with the place of the call.
struct Format {
  template <class S>
    requires std::is_convertible_v<const S&, std::string_view>
  Format(const S& s, std::source_location loc = std::source_location::current())  // NOLINT
      : text(s), where(loc) {}
  std::string_view text;
  std::source_location where;
};

template <class... A>
void Debugf(Format f, const A&... a) {
  if (internal::Enabled(DEBUG)) internal::Emit("DEBUG", f.where, Sprintf(f.text, a...));
}
template <class... A>
void Printf(Format f, const A&... a) {
  if (internal::Enabled(INFO)) internal::Emit("INFO", f.where, Sprintf(f.text, a...));
}
template <class... A>
void Warnf(Format f, const A&... a) {
  if (internal::Enabled(WARN)) internal::Emit("WARN", f.where, Sprintf(f.text, a...));
}
template <class... A>
[[noreturn]] void Fatalf(Format f, const A&... a) {
  if (internal::Enabled(FATAL)) internal::Emit("FATAL", f.where, Sprintf(f.text, a...));
  internal::Die();
}
template <class... A>
[[noreturn]] void Panicf(Format f, const A&... a) {
  std::string m = Sprintf(f.text, a...);
  if (internal::Enabled(FATAL)) internal::Emit("PANIC", f.where, m);
  internal::RaisePanic(std::move(m));
}

// The operand forms are types so that the call's location can follow the
// operands: `log::Println("dropped", n, "lines");` reads as a call.
#define TQ_LOG_OPERAND_FORM(Name, level, tag, text_fn)                                   \
  template <class... A>                                                                   \
  struct Name {                                                                           \
    Name(const A&... a, std::source_location loc = std::source_location::current()) {    \
      if (internal::Enabled(level)) internal::Emit(tag, loc, text_fn(a...));             \
    }                                                                                     \
  };                                                                                      \
  template <class... A>                                                                   \
  Name(const A&...) -> Name<A...>;

TQ_LOG_OPERAND_FORM(Debug, DEBUG, "DEBUG", Sprint)
TQ_LOG_OPERAND_FORM(Debugln, DEBUG, "DEBUG", Sprintln)
TQ_LOG_OPERAND_FORM(Print, INFO, "INFO", Sprint)
TQ_LOG_OPERAND_FORM(Println, INFO, "INFO", Sprintln)
TQ_LOG_OPERAND_FORM(Warn, WARN, "WARN", Sprint)
TQ_LOG_OPERAND_FORM(Warnln, WARN, "WARN", Sprintln)
#undef TQ_LOG_OPERAND_FORM

#define TQ_LOG_FATAL_FORM(Name, tag, text_fn, finish)                                 \
  template <class... A>                                                                \
  struct Name {                                                                        \
    [[noreturn]] Name(const A&... a,                                                   \
                      std::source_location loc = std::source_location::current()) {    \
      std::string m = text_fn(a...);                                                   \
      if (internal::Enabled(FATAL)) internal::Emit(tag, loc, m);                       \
      finish;                                                                          \
    }                                                                                  \
  };                                                                                   \
  template <class... A>                                                                \
  Name(const A&...) -> Name<A...>;

TQ_LOG_FATAL_FORM(Fatal, "FATAL", Sprint, internal::Die())
TQ_LOG_FATAL_FORM(Fatalln, "FATAL", Sprintln, internal::Die())
TQ_LOG_FATAL_FORM(Panic, "PANIC", Sprint, internal::RaisePanic(std::move(m)))
TQ_LOG_FATAL_FORM(Panicln, "PANIC", Sprintln, internal::RaisePanic(std::move(m)))
#undef TQ_LOG_FATAL_FORM

// The logger handed to components that take one; forwards to the functions above.
struct Logger {
  template <class... A>
  void Debugf(Format f, const A&... a) const { log::Debugf(f, a...); }
  template <class... A>
  void Printf(Format f, const A&... a) const { log::Printf(f, a...); }
  template <class... A>
  void Warnf(Format f, const A&... a) const { log::Warnf(f, a...); }
  template <class... A>
  [[noreturn]] void Fatalf(Format f, const A&... a) const { log::Fatalf(f, a...); }
  template <class... A>
  [[noreturn]] void Panicf(Format f, const A&... a) const { log::Panicf(f, a...); }
  template <class... A>
  void Debug(const A&... a) const { log::Debug<A...>(a...); }
  template <class... A>
  void Debugln(const A&... a) const { log::Debugln<A...>(a...); }
  template <class... A>
  void Print(const A&... a) const { log::Print<A...>(a...); }
  template <class... A>
  void Println(const A&... a) const { log::Println<A...>(a...); }
  template <class... A>
  void Warn(const A&... a) const { log::Warn<A...>(a...); }
  template <class... A>
  void Warnln(const A&... a) const { log::Warnln<A...>(a...); }
  template <class... A>
  [[noreturn]] void Fatal(const A&... a) const { log::Fatal<A...>(a...); }
  template <class... A>
  [[noreturn]] void Fatalln(const A&... a) const { log::Fatalln<A...>(a...); }
  template <class... A>
  [[noreturn]] void Panic(const A&... a) const { log::Panic<A...>(a...); }
  template <class... A>
  [[noreturn]] void Panicln(const A&... a) const { log::Panicln<A...>(a...); }
};

}  // namespace tq::log

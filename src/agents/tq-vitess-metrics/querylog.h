// The Vitess query log in off-host mode: the reader of the /debug/querylog
// stream and the dispatcher that decodes its lines into query events.
//
// `fetchQuerylogLines` reads the stream and reopens it after each of its
// ten-minute cuts, as long as the server answers its health check (a quiet
// server writes no line for hours); it gives up at any other error: the
// server refused the stream or could not be reached, ended it, or no longer
// answers. It hands the lines, in order, to a sink that runs
// in the same task (the query statistics, querystats.h): a server writes each
// record as its own HTTP chunk, and a hand-over to another task per record
// would cost more than decoding it. A line longer than `kMaxLineBytes` is
// skipped to its line feed and counted, and the stream goes on.
//
// The `Dispatcher` splits each line at its tabs, dispatches on the method
// (the first field), decodes "Execute" lines of a vtgate, and "Execute" and
// "StreamExecute" lines of a vttablet, into `vitessQueryEvent`s (queryevent.h).
// Lines that cannot be decoded are dropped with a WARN or DEBUG line and never
// stop the reader.
//
// The layout of a line is told from its field count, which differs between
// Vitess releases: a vttablet writes 19 fields up to release 10 and 20 from
// 11 on (a transaction id and the response size before the error), each line
// ending in a tab; a vtgate's first 16 arguments never moved, and its field
// count tells 10-14, 15, 16-20 and 21-22 apart. A line that starts with '{'
// is of the JSON query log (--querylog-format=json, any release) and is read
// by its member names. Lines of any other layout are counted
// (`UnknownLayout`) instead of being misread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "agents/tq-vitess-metrics/connect.h"
#include "agents/tq-vitess-metrics/queryevent.h"
#include "base/clock.h"
#include "base/error.h"

namespace tq::vitess {

// Where the reader's lines go. Called from the reader's task only.
class LineSink {
 public:
  virtual ~LineSink() = default;
  // One whole line with its line feed; the bytes are valid for the call
  // only. False: stop reading.
  virtual bool Line(std::string_view line) = 0;
  // After the lines of one read of the stream, and whenever `Due` has
  // passed without one. False: stop reading.
  virtual bool Flush() { return true; }
  // Lines the reader skipped for their length.
  virtual void Skipped(int64_t /*lines*/) {}
  // When the sink wants `Flush` called even if no line comes; nullopt: only
  // after reads.
  virtual std::optional<SteadyTime> Due() const { return std::nullopt; }
};

// A line is at most 1 MiB; a longer one is skipped.
inline constexpr size_t kMaxLineBytes = 1 << 20;
// What one read of the stream takes at most: all that one look at the
// socket found.
inline constexpr size_t kReadBytes = xnet::kStreamStepBytes;
// A server writes each record as its own chunk: a reader that wakes for each
// costs more than the records. So after a read that found less than
// kBusyReadBytes the reader waits before it looks again, and the records of
// that time, gathered by the socket buffers, come in one read: as long as
// about kBusyReadBytes take to arrive at the rate seen so far, but no longer
// than kMaxGather (the per-second metrics leave at most that much later) and
// no shorter than kMinGather. The socket buffers hold the gathered records,
// so the server's writes do not wait and its small per-reader buffer does not
// overflow.
inline constexpr size_t kBusyReadBytes = 64 << 10;
inline constexpr Duration kMinGather = std::chrono::milliseconds(2);
inline constexpr Duration kMaxGather = std::chrono::milliseconds(25);

// How long to gather after a short read, at `bytesPerSecond` (0: unknown).
Duration GatherFor(double bytesPerSecond);

// Cuts the bytes of a stream into lines for a sink: a line split across
// pieces is put together, and a line that grows past kMaxLineBytes is
// skipped up to its line feed and counted.
class LineSplitter {
 public:
  // False when the sink said stop.
  bool Feed(std::string_view bytes, LineSink& sink);
  // A new stream: a line left incomplete by the last one is dropped.
  void Reset() {
    partial_.clear();
    overlong_ = false;
  }
  // Over-long lines skipped since the last call.
  int64_t TakeSkipped() { return std::exchange(skipped_, 0); }

 private:
  std::string partial_;   // the line being read, when it spans pieces
  bool overlong_ = false;  // skipping a line that grew past the limit
  int64_t skipped_ = 0;
};

// The stream's overall time limit: it is cut and reopened at least this often.
inline constexpr Duration kQuerylogStreamLimit = std::chrono::seconds(600);
// The health check before a cut stream is reopened gets this long.
inline constexpr Duration kHealthTimeout = std::chrono::seconds(5);

struct ReaderOptions {
  Duration streamLimit = kQuerylogStreamLimit;
  const Clock* clock = nullptr;  // for the once-a-minute WARN of skipped lines; null: the real clock
};

// Reads the stream of `client` (whose time limit it sets) into `sink` until
// it gives up; returns that error, never nothing (a sink that says stop ends
// it with kClosed). Reads gather (GatherFor), so a trickle of records costs
// few wake-ups. Log texts: DEBUG "fetchQuerylogLines: the stream reached its
// time limit after %d bytes; reopening"; WARN "fetchQuerylogLines: skipped %d
// lines longer than %d bytes" at most once a minute.
Error fetchQuerylogLines(vitessDB& client, LineSink& sink, const ReaderOptions& options = {});

// Spaces and tabs cut from both ends; then, when the field starts with
// `quote`, that quote and a closing one are removed and the blanks cut again.
// Nothing inside is unescaped.
std::string_view trimQuotesAndSpaces(std::string_view field, char quote);

// The end times of the query log: the server's local date and time
// "YYYY-MM-DD hh:mm:ss[.fraction]" without a zone, read as a point in time.
// Out-of-range fields (February 30, hour 24) and times outside the range of
// 32-bit Unix seconds are refused.
//
// The server's UTC offset is the operator's (`server-utc-offset`) or learned
// from the lines: a record reaches the reader about a second after it ended,
// so the difference between its time read as UTC and the agent's clock,
// rounded to the nearest quarter of an hour, is the offset. It is learned
// from the first line, and again from the next line after an hour or as soon
// as a line lies 10 minutes or more from the agent's clock (a daylight saving
// change, a server moved to another zone); differences beyond -12 h and +14 h
// are no zone and are not learned. The agent's own time zone plays no part.
// Used by one task.
class ServerTime {
 public:
  explicit ServerTime(std::optional<Duration> fixed = std::nullopt, const Clock& clock = RealClock());
  std::optional<Time> Parse(std::string_view text);
  // The offset in use; nullopt while it is still to be learned.
  std::optional<Duration> Offset() const { return offset_; }

 private:
  const bool fixed_;
  const Clock& clock_;
  std::optional<Duration> offset_;
  SteadyTime learned_{};
};

// A UTC offset as an operator writes it: "+05:30", "-08:00", "+0530", "Z" or
// "UTC"; errors name the form wanted.
Result<Duration> ParseUtcOffset(std::string_view text);

// The decoders of one line's arguments (the fields after the method), with
// end times read with a fixed UTC offset of `offset`. Null when the line is
// not usable (logged at WARN or DEBUG).
using Arguments = std::span<const std::string_view>;
std::shared_ptr<vitessQueryEvent> decodeExecuteActionVtgate(Arguments args, Duration offset = {});
std::shared_ptr<vitessQueryEvent> decodeExecuteActionVttablet(Arguments args, Duration offset = {});

// The dispatcher's action table: for each method, whether its lines are
// decoded (and by which decoder) or known and ignored; other methods are
// unknown.
// A decoder fills `out` (a cleared event) from the arguments, with the
// scratch space of its task; false: the line is not usable.
struct DecodeScratch {
  SampleBuilder builder;
  SampleAndDigest sample;
  ServerTime* time = nullptr;
  // Set by a decoder to the line's argument count when its layout is of no
  // known release.
  size_t unknownLayout = 0;
};
using Decoder = bool (*)(Arguments, vitessQueryEvent& out, DecodeScratch& scratch);
struct Action {
  std::string_view method;
  Decoder decoder;     // null: known, ignored without a word
  size_t minArgs = 0;  // the decoder's minimum number of arguments
};
std::span<const Action> ActionTable(bool vttablet);

// Splits and dispatches lines, one task. Unknown methods and lines that do
// not decode are logged per method: the first at WARN with the arguments (each
// cut to about 200 bytes), then at most once a minute with the count since.
// A decodable line with too few arguments is logged the same way, with the
// decoder's own "... < N args" line before the "unable to decode" one.
class Dispatcher {
 public:
  // `serverUtcOffset`: as ServerTime takes it (nullopt: learned).
  explicit Dispatcher(bool vttablet, const Clock& clock = RealClock(),
                      std::optional<Duration> serverUtcOffset = std::nullopt);
  // The event of one line (its line feed, and a CR before it, ignored), or
  // null. Never throws: a failure inside a decoder drops the line (counted).
  std::shared_ptr<vitessQueryEvent> Decode(std::string_view line);

  // Lines of statements that were not read: an unknown method, too few
  // fields, a field that does not read, a failure inside a decoder.
  int64_t Undecodable() const { return undecodable_; }
  // Lines whose layout is of no known release (a WARN at most once a minute).
  int64_t UnknownLayout() const { return unknownLayout_; }

 private:
  struct Report {
    int64_t since = 0;  // lines since the last WARN
    std::optional<SteadyTime> last;
  };
  Report& ReportOf(std::string_view method);
  // True when this report is due (and then it is counted as made).
  bool Due(std::string_view method);
  void Warn(std::string_view what, std::string_view method, Arguments args);
  // Counts a line of no known layout (`fields` 0: a JSON line without a
  // method) and reports it at most once a minute.
  void CountUnknownLayout(std::string_view method, size_t fields);

  std::span<const Action> actions_;
  bool vttablet_;
  const Clock& clock_;
  ServerTime time_;
  EventPool pool_;
  DecodeScratch scratch_;
  std::vector<std::string_view> fields_;
  std::vector<std::string> json_;  // the arguments of a JSON line
  std::unordered_map<std::string, Report> reports_;
  int64_t undecodable_ = 0;
  int64_t unknownLayout_ = 0;
};

}  // namespace tq::vitess

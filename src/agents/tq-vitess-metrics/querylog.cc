#include "agents/tq-vitess-metrics/querylog.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <exception>
#include <nlohmann/json.hpp>
#include <span>
#include <utility>

#include "base/gofmt.h"
#include "log/log.h"

namespace tq::vitess {

namespace {

using namespace std::chrono_literals;

// Whether the server still answers its health check, asked with a short
// time limit on the stream's client; the error when it does not.
Error Healthy(vitessDB& client, Duration streamLimit) {
  client.SetTimeout(kHealthTimeout);
  Result<std::string> body = client.StringRequest("/debug/health");
  client.SetTimeout(streamLimit);
  if (!body.ok()) return body.error();
  if (*body != "ok" && *body != "not ok") return Errorf("VT /debug/health: expected 'ok' or 'not ok' and got %q", *body);
  return Error();
}

}  // namespace

bool LineSplitter::Feed(std::string_view bytes, LineSink& sink) {
  while (!bytes.empty()) {
    const size_t lf = bytes.find('\n');
    if (lf == std::string_view::npos) {
      if (!overlong_) partial_.append(bytes);
      if (partial_.size() > kMaxLineBytes) {
        overlong_ = true;
        partial_.clear();
        partial_.shrink_to_fit();
      }
      return true;
    }
    const std::string_view part = bytes.substr(0, lf + 1);
    bytes.remove_prefix(lf + 1);
    if (overlong_) {
      overlong_ = false;
      ++skipped_;
      continue;
    }
    if (partial_.empty()) {
      if (part.size() > kMaxLineBytes) {
        ++skipped_;
      } else if (!sink.Line(part)) {
        return false;
      }
      continue;
    }
    partial_.append(part);
    const bool fits = partial_.size() <= kMaxLineBytes;
    if (fits && !sink.Line(partial_)) return false;
    if (!fits) ++skipped_;
    partial_.clear();
  }
  return true;
}

Duration GatherFor(double bytesPerSecond) {
  if (!(bytesPerSecond > 0)) return kMaxGather;
  const double seconds = static_cast<double>(kBusyReadBytes) / bytesPerSecond;
  const double ns = std::clamp(seconds * 1e9, static_cast<double>(kMinGather.count()),
                               static_cast<double>(kMaxGather.count()));
  return Duration(static_cast<int64_t>(ns));
}

Error fetchQuerylogLines(vitessDB& client, LineSink& sink, const ReaderOptions& options) {
  const Clock& clock = options.clock != nullptr ? *options.clock : RealClock();
  const Error stopped = Error::New(ErrorCode::kClosed, "the query statistics stopped");
  client.SetTimeout(options.streamLimit);
  int64_t skipped = 0;  // over-long lines since the last WARN
  std::optional<SteadyTime> lastWarn;
  std::string buf(kReadBytes, '\0');
  LineSplitter splitter;
  for (;;) {
    Result<Stream> stream = client.StreamRequest("/debug/querylog");
    if (!stream.ok()) return stream.error();
    int64_t bytes = 0;  // read from this stream
    splitter.Reset();
    SteadyTime gather{};
    SteadyTime lastRead = SteadyClock::now();
    double rate = 0;  // bytes a second, smoothed over the last reads
    for (;;) {
      Result<size_t> n = stream->reader->ReadGathered(buf.data(), buf.size(), gather, sink.Due());
      if (!n.ok()) {
        stream->cancel();
        // The stream's time limit cut it: a quiet server is no failure, so
        // it is reopened while the server answers its health check.
        if (!n.error().Is(ErrorCode::kTimeout)) return n.error();
        log::Debugf("fetchQuerylogLines: the stream reached its time limit after %d bytes; reopening", bytes);
        if (Error err = Healthy(client, options.streamLimit)) return err;
        break;
      }
      bytes += static_cast<int64_t>(*n);
      if (!splitter.Feed(std::string_view(buf.data(), *n), sink) || !sink.Flush()) {
        stream->cancel();
        return stopped;
      }
      // A large read leaves more waiting, and its wake-up was worth it: read
      // on at once. After a short one, gather.
      const SteadyTime now = SteadyClock::now();
      const double elapsed = std::max(1e-3, std::chrono::duration<double>(now - lastRead).count());
      rate = rate == 0 ? static_cast<double>(*n) / elapsed : 0.75 * rate + 0.25 * static_cast<double>(*n) / elapsed;
      lastRead = now;
      gather = *n >= kBusyReadBytes ? SteadyTime{} : now + GatherFor(rate);
      if (const int64_t n = splitter.TakeSkipped(); n > 0) {
        skipped += n;
        sink.Skipped(n);
      }
      if (skipped > 0 && (!lastWarn || clock.Monotonic() - *lastWarn >= 1min)) {
        log::Warnf("fetchQuerylogLines: skipped %d lines longer than %d bytes", skipped, kMaxLineBytes);
        lastWarn = clock.Monotonic();
        skipped = 0;
      }
    }
  }
}

std::string_view trimQuotesAndSpaces(std::string_view field, char quote) {
  const auto trim = [](std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
  };
  field = trim(field);
  if (field.empty() || field.front() != quote) return field;
  if (field.size() == 1) return {};
  field.remove_prefix(1);
  if (field.back() == quote) field.remove_suffix(1);
  return trim(field);
}

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Exactly `n` digits at `s[at]`.
std::optional<int> Digits(std::string_view s, size_t at, size_t n) {
  if (at + n > s.size()) return std::nullopt;
  int v = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (!IsDigit(s[i])) return std::nullopt;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

bool LeapYear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int DaysInMonth(int y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && LeapYear(y) ? 29 : kDays[m - 1];
}

// Days since 1970-01-01 of a proleptic Gregorian date (the days-from-civil
// algorithm).
int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

constexpr auto kQuarterHour = std::chrono::minutes(15);
constexpr auto kRelearnAfter = std::chrono::hours(1);
constexpr auto kOffLine = std::chrono::minutes(10);
constexpr Duration kWestmost = -std::chrono::hours(12);
constexpr Duration kEastmost = std::chrono::hours(14);

std::string OffsetText(Duration offset) {
  const int64_t minutes = std::chrono::duration_cast<std::chrono::minutes>(offset).count();
  const int64_t a = minutes < 0 ? -minutes : minutes;
  return Sprintf("UTC%c%02d:%02d", minutes < 0 ? '-' : '+', a / 60, a % 60);
}

}  // namespace

ServerTime::ServerTime(std::optional<Duration> fixed, const Clock& clock)
    : fixed_(fixed.has_value()), clock_(clock), offset_(fixed) {}

std::optional<Time> ServerTime::Parse(std::string_view s) {
  // YYYY-MM-DD hh:mm:ss[.fraction]
  if (s.size() < 19 || s[4] != '-' || s[7] != '-' || s[10] != ' ' || s[13] != ':' || s[16] != ':') {
    return std::nullopt;
  }
  const auto y = Digits(s, 0, 4), mo = Digits(s, 5, 2), d = Digits(s, 8, 2), h = Digits(s, 11, 2),
             mi = Digits(s, 14, 2), sec = Digits(s, 17, 2);
  if (!y || !mo || !d || !h || !mi || !sec) return std::nullopt;
  if (*mo < 1 || *mo > 12 || *d < 1 || *d > DaysInMonth(*y, *mo) || *h > 23 || *mi > 59 || *sec > 59) {
    return std::nullopt;
  }
  int64_t nanos = 0;
  if (s.size() > 19) {
    if (s[19] != '.' || s.size() == 20 || s.size() > 29) return std::nullopt;
    int64_t scale = 100000000;
    for (size_t i = 20; i < s.size(); ++i, scale /= 10) {
      if (!IsDigit(s[i])) return std::nullopt;
      nanos += (s[i] - '0') * scale;
    }
  }
  // The wall-clock reading as if it were UTC.
  const int64_t asUtc = DaysFromCivil(*y, *mo, *d) * 86400 + *h * 3600 + *mi * 60 + *sec;
  if (!fixed_) {
    const Time reading = FromUnix(asUtc, nanos);
    const Time now = clock_.Now();
    const SteadyTime mono = clock_.Monotonic();
    const bool due = !offset_ || mono - learned_ >= kRelearnAfter || std::chrono::abs(reading - *offset_ - now) >= kOffLine;
    if (due) {
      const double quarters = std::chrono::duration<double>(reading - now) / std::chrono::duration<double>(kQuarterHour);
      const Duration learned = std::chrono::duration_cast<Duration>(kQuarterHour * std::llround(quarters));
      if (learned >= kWestmost && learned <= kEastmost) {
        if (offset_ != learned) log::Printf("query log: the server's clock reads %s", OffsetText(learned));
        offset_ = learned;
        learned_ = mono;
      }
    }
  }
  const int64_t unix = asUtc - std::chrono::duration_cast<std::chrono::seconds>(offset_.value_or(Duration{})).count();
  if (unix < 0 || unix > static_cast<int64_t>(UINT32_MAX)) return std::nullopt;
  return FromUnix(unix, nanos);
}

Result<Duration> ParseUtcOffset(std::string_view text) {
  const auto bad = [&] {
    return Errorf("invalid UTC offset %q: want +HH:MM or -HH:MM (for example +05:30), or UTC", text);
  };
  if (text == "Z" || text == "UTC") return Duration{};
  if (text.size() < 3 || (text[0] != '+' && text[0] != '-')) return bad();
  const std::string_view rest = text.substr(1);
  std::optional<int> hours, minutes = 0;
  if (rest.size() == 2) {
    hours = Digits(rest, 0, 2);
  } else if (rest.size() == 4) {
    hours = Digits(rest, 0, 2);
    minutes = Digits(rest, 2, 2);
  } else if (rest.size() == 5 && rest[2] == ':') {
    hours = Digits(rest, 0, 2);
    minutes = Digits(rest, 3, 2);
  }
  if (!hours || !minutes || *minutes > 59) return bad();
  const Duration d = std::chrono::hours(*hours) + std::chrono::minutes(*minutes);
  const Duration offset = text[0] == '-' ? -d : d;
  if (offset < kWestmost || offset > kEastmost) return bad();
  return offset;
}

namespace {

// Seconds as a decimal number, to whole nanoseconds (truncated); negative,
// infinite, not-a-number and beyond 2^63 ns are refused.
std::optional<tq::Duration> ParseSeconds(std::string_view s) {
  double v = 0;
  const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || ptr != s.data() + s.size() || !std::isfinite(v) || v < 0 || v * 1e9 >= 9.2e18) {
    return std::nullopt;
  }
  return tq::Duration(static_cast<int64_t>(v * 1e9));
}

// An unsigned decimal integer below 2^32, digits only.
std::optional<uint64_t> ParseRows(std::string_view s) {
  if (s.empty() || s.size() > 10) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (!IsDigit(c)) return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (v > UINT32_MAX) return std::nullopt;
  return v;
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r' ||
                        s.front() == '\v' || s.front() == '\f')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r' ||
                        s.back() == '\v' || s.back() == '\f')) {
    s.remove_suffix(1);
  }
  return s;
}

// The argument positions of one server kind.
struct Layout {
  const char* name;  // for the log texts
  size_t minArgs;
  size_t origin, user, tsEnd, duration, sql, binds, rows, error;
  bool vtgate;
};
constexpr Layout kVtgate{"decodeExecuteActionVtgate", 16, 0, 1, 5, 6, 11, 12, 14, 15, true};
constexpr Layout kVttablet{"decodeExecuteActionVttablet", 18, 0, 3, 5, 6, 8, 9, 15, 17, false};
// From release 11 a vttablet writes a transaction id and the response size
// before the error, which moves one field on.
constexpr Layout kVttablet11{"decodeExecuteActionVttablet", 18, 0, 3, 5, 6, 8, 9, 15, 18, false};

// The layout of a line, told by its number of arguments (every release ends
// a vttablet line with a tab, so its last argument is empty); null for a
// layout of no known release, which is counted rather than misread.
const Layout* VttabletLayout(Arguments args) {
  if (args.size() <= 19) return &kVttablet;  // release 10 (19, the last empty)
  if (args.size() == 20 && args[19].empty()) return &kVttablet11;
  return nullptr;
}

// A vtgate's first 16 arguments never moved; the count of the rest tells the
// release: 20 (10 to 14, the last empty), 23 (15), 21 (16 to 20), 24 (21, 22).
const Layout* VtgateLayout(Arguments args) {
  if (args.size() == 22 || args.size() > 24) return nullptr;
  return &kVtgate;
}

std::string ArgsText(Arguments args) {
  std::vector<std::string> shown;
  shown.reserve(args.size());
  for (std::string_view a : args) {
    // A line can carry a whole result set's bind values: a log line need not.
    shown.emplace_back(a.size() > 200 ? std::string(a.substr(0, 200)) + "..." : std::string(a));
  }
  return Sprintf("%#v", shown);
}

// Whether `text` contains `word` (lower case), in any case.
bool ContainsFold(std::string_view text, std::string_view word) {
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return std::search(text.begin(), text.end(), word.begin(), word.end(),
                     [&](char a, char b) { return lower(a) == b; }) != text.end();
}

bool decode(const Layout& l, Arguments args, vitessQueryEvent& e, DecodeScratch& scratch) {
  if (args.size() < l.minArgs) {
    log::Warnf("%s: %d < %d args : %s", l.name, args.size(), l.minArgs, ArgsText(args));
    return false;
  }
  if (l.vtgate) {
    e.origin.assign(args[l.origin]);
    std::string_view user = TrimSpace(args[1]);
    if (user.empty()) user = trimQuotesAndSpaces(args[3], '\'');
    e.user.assign(user);
  } else {
    const std::string_view origin = args[l.origin];
    e.origin.assign(origin.substr(0, origin.find(":/")));
    e.user.assign(trimQuotesAndSpaces(args[l.user], '\''));
  }
  if (e.user.empty()) e.user = "blank_user";
  const std::optional<Time> ts = scratch.time->Parse(args[l.tsEnd]);
  if (!ts) {
    log::Debugf("invalid tsEnd %+q", args[l.tsEnd]);
    return false;
  }
  e.timestamp = *ts;
  const std::optional<tq::Duration> duration = ParseSeconds(args[l.duration]);
  if (!duration) {
    log::Debugf("invalid duration %+q", args[l.duration]);
    return false;
  }
  e.duration = *duration;
  const std::string_view sql = trimQuotesAndSpaces(args[l.sql], '"');
  const std::string_view binds = args[l.binds];
  const std::optional<uint64_t> rows = ParseRows(args[l.rows]);
  if (!rows) {
    log::Debugf("invalid rowsAffected %+q", args[l.rows]);
    return false;
  }
  e.rowsAffected = *rows;
  const std::string_view error = trimQuotesAndSpaces(args[l.error], '"');
  if (!error.empty()) e.errorCode = ContainsFold(error, "unsupported") ? "VT_UNSUPPORTED" : "VT_UNKNOWN";
  SampleAndDigest& sd = scratch.sample;
  scratch.builder.Build(sql, binds, sd);
  e.id = sd.id;
  if (e.id == 0) return false;
  // Swapped, not moved: the scratch keeps the event's old storage for the
  // next line.
  std::swap(e.text, sd.sample);
  std::swap(e.digest, sd.digest);
  std::swap(e.verb, sd.verb);
  std::swap(e.tags, sd.tags);
  e.digestTrunc = !sd.complete;
  e.valuesRedacted = sd.redacted;
  return true;
}

bool DecodeWith(const Layout* layout, Arguments args, vitessQueryEvent& out, DecodeScratch& scratch) {
  if (layout == nullptr) {
    scratch.unknownLayout = args.size();
    return false;
  }
  return decode(*layout, args, out, scratch);
}
bool DecodeVtgate(Arguments args, vitessQueryEvent& out, DecodeScratch& scratch) {
  return DecodeWith(VtgateLayout(args), args, out, scratch);
}
bool DecodeVttablet(Arguments args, vitessQueryEvent& out, DecodeScratch& scratch) {
  return DecodeWith(VttabletLayout(args), args, out, scratch);
}

// The public form of a decoder: a new event and scratch space of its own.
std::shared_ptr<vitessQueryEvent> DecodeAlone(Decoder d, Arguments args, Duration offset) {
  auto e = std::make_shared<vitessQueryEvent>();
  ServerTime time(offset);
  DecodeScratch scratch;
  scratch.time = &time;
  return d(args, *e, scratch) ? e : nullptr;
}

constexpr Action kVtgateActions[] = {
    {"Prepare", nullptr},
    {"Begin", nullptr},
    {"Commit", nullptr},
    {"Rollback", nullptr},
    {"Execute", &DecodeVtgate, kVtgate.minArgs},
    // A statement of an OLAP session (SET workload='OLAP'), streamed.
    {"StreamExecute", &DecodeVtgate, kVtgate.minArgs},
};
constexpr Action kVttabletActions[] = {
    {"Prepare", nullptr},
    {"Begin", nullptr},
    {"Commit", nullptr},
    {"Rollback", nullptr},
    {"Execute", &DecodeVttablet, kVttablet.minArgs},
    {"StreamExecute", &DecodeVttablet, kVttablet.minArgs},
};

const Layout& LayoutOf(Decoder d) { return d == &DecodeVtgate ? kVtgate : kVttablet; }

// The report of lines in an unknown layout (not a method: it has a blank).
constexpr std::string_view kUnknownLayout = "unknown layout";

// Methods reported on their own before the rest share one report: the method
// is outside input.
constexpr size_t kMaxReportedMethods = 64;

}  // namespace

std::shared_ptr<vitessQueryEvent> decodeExecuteActionVtgate(Arguments args, Duration offset) {
  return DecodeAlone(&DecodeVtgate, args, offset);
}
std::shared_ptr<vitessQueryEvent> decodeExecuteActionVttablet(Arguments args, Duration offset) {
  return DecodeAlone(&DecodeVttablet, args, offset);
}

std::span<const Action> ActionTable(bool vttablet) {
  if (vttablet) return kVttabletActions;
  return kVtgateActions;
}

Dispatcher::Dispatcher(bool vttablet, const Clock& clock, std::optional<Duration> serverUtcOffset)
    : actions_(ActionTable(vttablet)), vttablet_(vttablet), clock_(clock), time_(serverUtcOffset, clock) {
  scratch_.time = &time_;
}

Dispatcher::Report& Dispatcher::ReportOf(std::string_view method) {
  auto it = reports_.find(std::string(method));
  if (it != reports_.end()) return it->second;
  return reports_[reports_.size() < kMaxReportedMethods ? std::string(method) : std::string()];
}

bool Dispatcher::Due(std::string_view method) {
  Report& r = ReportOf(method);
  const SteadyTime now = clock_.Monotonic();
  if (r.last && now - *r.last < std::chrono::minutes(1)) {
    ++r.since;
    return false;
  }
  r.last = now;
  return true;
}

void Dispatcher::Warn(std::string_view what, std::string_view method, Arguments args) {
  Report& r = ReportOf(method);
  if (r.since > 0) {
    log::Warnf("%s %+q, %d args: %s (%d more since the last report)", what, method, args.size(), ArgsText(args),
               r.since);
  } else {
    log::Warnf("%s %+q, %d args: %s", what, method, args.size(), ArgsText(args));
  }
  r.since = 0;
}

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The length of the valid UTF-8 sequence at s[i], 0 when there is none.
size_t Utf8Length(std::string_view s, size_t i) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  size_t n = 0;
  uint32_t cp = 0;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2, cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3, cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4, cp = c & 0x07;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  const bool overlong = (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000);
  if (overlong || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

void AppendU(std::string& out, uint32_t cp) { out += Sprintf("\\u%04x", cp); }

// A line of JSON whose strings are quoted the way Go quotes them, made JSON:
// inside strings "\xHH" and octal escapes become the code point of that byte,
// "\a" and "\v" their control characters, "\UHHHHHHHH" the character (as a
// surrogate pair beyond U+FFFF), a bare byte that is not UTF-8 or a control
// character its own code point. Everything else stands as it is.
std::string GoQuotedToJson(std::string_view line) {
  std::string out;
  out.reserve(line.size() + 16);
  bool inString = false;
  for (size_t i = 0; i < line.size();) {
    const char c = line[i];
    if (!inString) {
      if (c == '"') inString = true;
      out += c;
      ++i;
      continue;
    }
    if (c == '"') {
      inString = false;
      out += c;
      ++i;
      continue;
    }
    const auto u = static_cast<unsigned char>(c);
    if (c != '\\') {
      if (u < 0x20 || u == 0x7F) {
        AppendU(out, u);
        ++i;
      } else if (u < 0x80) {
        out += c;
        ++i;
      } else if (const size_t n = Utf8Length(line, i)) {
        out.append(line.substr(i, n));
        i += n;
      } else {
        AppendU(out, u);
        ++i;
      }
      continue;
    }
    const char e = i + 1 < line.size() ? line[i + 1] : '\0';
    if (e == 'x' && i + 3 < line.size() && HexValue(line[i + 2]) >= 0 && HexValue(line[i + 3]) >= 0) {
      AppendU(out, static_cast<uint32_t>(HexValue(line[i + 2]) * 16 + HexValue(line[i + 3])));
      i += 4;
    } else if (e >= '0' && e <= '7' && i + 3 < line.size() && line[i + 2] >= '0' && line[i + 2] <= '7' &&
               line[i + 3] >= '0' && line[i + 3] <= '7') {
      AppendU(out, static_cast<uint32_t>(((e - '0') * 64 + (line[i + 2] - '0') * 8 + (line[i + 3] - '0')) & 0xFF));
      i += 4;
    } else if (e == 'a' || e == 'v') {
      AppendU(out, e == 'a' ? 0x07 : 0x0B);
      i += 2;
    } else if (e == 'U' && i + 9 < line.size()) {
      uint32_t cp = 0;
      bool ok = true;
      for (size_t k = i + 2; k < i + 10; ++k) {
        const int h = HexValue(line[k]);
        ok = ok && h >= 0;
        cp = (cp << 4) | static_cast<uint32_t>(h < 0 ? 0 : h);
      }
      if (!ok || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
      if (cp > 0xFFFF) {
        cp -= 0x10000;
        AppendU(out, 0xD800 + (cp >> 10));
        AppendU(out, 0xDC00 + (cp & 0x3FF));
      } else {
        AppendU(out, cp);
      }
      i += 10;
    } else if (e == '\'') {
      out += '\'';
      i += 2;
    } else {
      out.append(line.substr(i, 2));
      i += 2;
    }
  }
  return out;
}

// The arguments of a line of the JSON query log (--querylog-format=json) in
// the places of a release 10 text line of the same kind, keyed by the
// members each release writes ("Effective Caller" with its blank); false when
// the line is not a JSON object with a "Method" text.
bool JsonArguments(std::string_view line, bool vttablet, std::vector<std::string>& out) {
  nlohmann::json doc = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
  // Vitess quotes the strings of its JSON log the way Go quotes them, which
  // JSON does not always read ("\x16", "\a", invalid UTF-8): read those
  // lines leniently.
  if (doc.is_discarded()) doc = nlohmann::json::parse(GoQuotedToJson(line), nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return false;
  const auto method = doc.find("Method");
  if (method == doc.end() || !method->is_string()) return false;
  static constexpr std::pair<size_t, std::string_view> kVtgateKeys[] = {
      {0, "RemoteAddr"}, {1, "Username"},  {3, "Effective Caller"}, {5, "End"},   {6, "TotalTime"},
      {11, "SQL"},       {12, "BindVars"}, {14, "RowsAffected"},    {15, "Error"}};
  // A vttablet names its caller "CallInfo", some builds "RemoteAddr": the
  // first that is present counts.
  static constexpr std::pair<size_t, std::string_view> kVttabletKeys[] = {
      {0, "CallInfo"},    {0, "RemoteAddr"}, {3, "Effective Caller"}, {5, "End"},   {6, "TotalTime"},
      {8, "OriginalSQL"}, {9, "BindVars"},   {15, "RowsAffected"},    {17, "Error"}};
  // The method and the 18 (vttablet) or 16 (vtgate) arguments that release
  // 10's decoders read.
  out.assign(vttablet ? 19 : 17, std::string());
  out[0] = method->get<std::string>();
  using Keys = std::span<const std::pair<size_t, std::string_view>>;
  for (const auto& [at, key] : vttablet ? Keys(kVttabletKeys) : Keys(kVtgateKeys)) {
    const auto v = doc.find(key);
    if (v == doc.end() || v->is_null() || !out[at + 1].empty()) continue;
    out[at + 1] = v->is_string() ? v->template get<std::string>() : v->dump();
  }
  return true;
}

}  // namespace

void Dispatcher::CountUnknownLayout(std::string_view method, size_t fields) {
  ++unknownLayout_;
  if (!Due(kUnknownLayout)) return;
  Report& r = ReportOf(kUnknownLayout);
  const std::string what = fields > 0 ? Sprintf("%+q with %d fields", method, fields) : "a JSON line without a method";
  log::Warnf(
      "query-log lines in a layout of no known Vitess release (%s) are counted, not read (%d more since the "
      "last report)",
      what, r.since);
  r.since = 0;
}

std::shared_ptr<vitessQueryEvent> Dispatcher::Decode(std::string_view line) {
  if (line.ends_with('\n')) line.remove_suffix(1);
  if (line.ends_with('\r')) line.remove_suffix(1);
  fields_.clear();
  if (line.starts_with('{')) {
    if (!JsonArguments(line, vttablet_, json_)) {
      CountUnknownLayout("", 0);
      return nullptr;
    }
    for (const std::string& f : json_) fields_.push_back(f);
  } else {
    for (;;) {
      const size_t tab = line.find('\t');
      fields_.push_back(line.substr(0, tab));
      if (tab == std::string_view::npos) break;
      line.remove_prefix(tab + 1);
    }
  }
  const std::string_view method = fields_[0];
  const Arguments args(fields_.data() + 1, fields_.size() - 1);
  const Action* action = nullptr;
  for (const Action& a : actions_) {
    if (a.method == method) action = &a;
  }
  if (action == nullptr) {
    ++undecodable_;
    if (Due(method)) Warn("ignoring unknown action", method, args);
    return nullptr;
  }
  if (action->decoder == nullptr) return nullptr;
  if (args.size() < action->minArgs) {
    ++undecodable_;
    if (Due(method)) {
      log::Warnf("%s: %d < %d args : %s", LayoutOf(action->decoder).name, args.size(), action->minArgs, ArgsText(args));
      Warn("unable to decode action", method, args);
    }
    return nullptr;
  }
  std::shared_ptr<vitessQueryEvent> e = pool_.Get();
  scratch_.unknownLayout = 0;
  try {
    if (action->decoder(args, *e, scratch_)) return e;
  } catch (const std::exception& ex) {
    ++undecodable_;
    log::Warnf("dropping a query-log line: %s", ex.what());
    return nullptr;
  }
  if (scratch_.unknownLayout > 0) {
    CountUnknownLayout(method, args.size() + 1);
    return nullptr;
  }
  ++undecodable_;
  if (Due(method)) Warn("unable to decode action", method, args);
  return nullptr;
}

}  // namespace tq::vitess

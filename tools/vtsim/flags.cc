/*
 * Turns vtsim's argument list into an Options value, or into a message for one line on stderr.
 * ParseFlags splits each argument into a name and a value, looks the name up in kFlags and hands
 * both to Apply, which checks the value and stores it. Arguments are taken left to right and the
 * first bad one ends the parse, so whatever earlier options stored stays in the caller's Options.
 * The text of Usage is written by hand: a new row in kFlags needs a case in Apply and a line
 * there.
 */
#include "tools/vtsim/flags.h"

#include <charconv>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>

#include "tools/vtsim/release.h"

namespace tq::vtsim {

namespace {

enum class Flag { kKind, kRelease, kListen, kBinDir, kRate, kBuffer, kLines, kSilent, kDistinct, kUtcOffset, kStatements, kHelp };

struct FlagInfo {
  std::string_view name;
  Flag flag;
  // True: the name alone means true and the next argument is not consumed, so in
  // "--querylog-silent false" the word "false" is refused as an unexpected argument.
  bool boolean;
};

// Names carry no dashes and must match whole; there are no abbreviations. Keep them unique, since
// the lookup in ParseFlags lets the last match win.
constexpr FlagInfo kFlags[] = {
    {"kind", Flag::kKind, false},
    {"vitess-release", Flag::kRelease, false},
    {"listen", Flag::kListen, false},
    {"vitess-bin-dir", Flag::kBinDir, false},
    {"querylog-rate", Flag::kRate, false},
    {"querylog-buffer-size", Flag::kBuffer, false},
    {"querylog-lines", Flag::kLines, false},
    {"querylog-silent", Flag::kSilent, true},
    {"querylog-distinct", Flag::kDistinct, true},
    {"utc-offset", Flag::kUtcOffset, false},
    {"print-statements", Flag::kStatements, true},
    {"help", Flag::kHelp, true},
    {"h", Flag::kHelp, true},
};

// A decimal number no larger than `max`, nothing else.
bool ParseUint(std::string_view s, uint64_t max, uint64_t* out) {
  // For an unsigned type from_chars accepts no sign and skips no space, so "-1" fails here. On
  // "1k" it stores 1 and stops at the k; only the check of r.ptr refuses it, so *out may have
  // changed even when the result is false.
  const auto r = std::from_chars(s.data(), s.data() + s.size(), *out);
  return !s.empty() && r.ec == std::errc() && r.ptr == s.data() + s.size() && *out <= max;
}

// Only these four spellings count, in lower case; *out is untouched on failure.
bool ParseBool(std::string_view s, bool* out) {
  if (s == "true" || s == "1") {
    *out = true;
  } else if (s == "false" || s == "0") {
    *out = false;
  } else {
    return false;
  }
  return true;
}

// "10 or 22".
std::string ReleasesSpoken() {
  std::string s;
  for (size_t i = 0; i < std::size(kReleases); ++i) {
    // The last release gets " or " before it, the ones between a comma: three of them would read
    // "a, b or c".
    if (i > 0) s += i + 1 == std::size(kReleases) ? " or " : ", ";
    s += std::to_string(kReleases[i]->major);
  }
  return s;
}

FlagsOutcome Fail(std::string message) { return {FlagsOutcome::kError, std::move(message)}; }

// Applies one option; an empty result means it was taken.
std::string Apply(Flag flag, std::string_view name, std::string_view value, Options* opts, bool* help) {
  // The name comes from kFlags, so an option written with one dash is still reported with two.
  const std::string bad = "invalid value \"" + std::string(value) + "\" for --" + std::string(name);
  uint64_t n = 0;
  bool b = false;
  switch (flag) {
    case Flag::kKind:
      if (value != "vtgate" && value != "vttablet") return bad + ": want vtgate or vttablet";
      opts->kind = std::string(value);
      return {};
    case Flag::kRelease:
      // The bound keeps the cast to int in range, and || keeps FindRelease from seeing a number
      // that did not parse. "11" parses but has no release, so it fails on the second test.
      if (!ParseUint(value, 1000, &n) || FindRelease(static_cast<int>(n)) == nullptr) {
        return bad + ": want " + ReleasesSpoken();
      }
      opts->release = static_cast<int>(n);
      return {};
    case Flag::kListen: {
      // The last colon splits, because an IPv6 host has colons of its own: "[::1]:15999" gives the
      // host "[::1]" and port 15999. An empty host is refused here, an empty port by ParseUint.
      const size_t colon = value.rfind(':');
      if (colon == std::string_view::npos || colon == 0 || !ParseUint(value.substr(colon + 1), 65535, &n)) {
        return bad + ": want host:port";
      }
      std::string_view host = value.substr(0, colon);
      // The brackets only set the address apart from the port; opts->host holds "::1" without
      // them.
      if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
      opts->host = std::string(host);
      opts->port = static_cast<int>(n);
      return {};
    }
    case Flag::kBinDir:
      // The test for empty comes first because value[0] needs a character to read.
      if (value.empty() || value[0] != '/') return bad + ": want an absolute directory";
      opts->bin_dir = std::string(value);
      return {};
    case Flag::kRate:
      // The bound fits an int, so the cast below loses nothing.
      if (!ParseUint(value, 100000000, &n)) return bad + ": want lines per second (0: unpaced)";
      opts->querylog_per_second = static_cast<int>(n);
      return {};
    case Flag::kBuffer:
      if (!ParseUint(value, 1000000, &n) || n == 0) return bad + ": want a number of lines (1 or more)";
      opts->querylog_buffer = n;
      return {};
    case Flag::kUtcOffset: {
      // +HH:MM or -HH:MM.
      if (value.size() != 6 || (value[0] != '+' && value[0] != '-') || value[3] != ':' ||
          !ParseUint(value.substr(1, 2), 14, &n)) {
        return bad + ": want +HH:MM or -HH:MM";
      }
      uint64_t minutes = 0;
      if (!ParseUint(value.substr(4, 2), 59, &minutes)) return bad + ": want +HH:MM or -HH:MM";
      // The sign applies to the sum, not to the hours alone: "-03:30" is 180 + 30 = 210 minutes,
      // then negated.
      const Duration d = std::chrono::hours(n) + std::chrono::minutes(minutes);
      opts->utc_offset = value[0] == '-' ? -d : d;
      return {};
    }
    case Flag::kLines:
      // Any count that fits 64 bits passes. A given 0 is stored as a value, distinct from the
      // option being absent.
      if (!ParseUint(value, UINT64_MAX, &n)) return bad + ": want a number of lines";
      opts->querylog_lines = n;
      return {};
    case Flag::kSilent:
    case Flag::kDistinct:
    case Flag::kStatements:
    case Flag::kHelp:
      if (!ParseBool(value, &b)) return bad + ": want true or false";
      if (flag == Flag::kSilent) opts->querylog_silent = b;
      if (flag == Flag::kDistinct) opts->querylog_distinct = b;
      if (flag == Flag::kStatements) opts->print_statements = b;
      // Help goes to ParseFlags' local rather than into Options; a later --help=false takes it
      // back.
      if (flag == Flag::kHelp) *help = b;
      return {};
  }
  // Each Flag has a case that returns, so this is reached only if an enumerator is added without
  // one.
  return bad;
}

}  // namespace

FlagsOutcome ParseFlags(const std::vector<std::string>& args, Options* opts) {
  bool help = false;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    // The size test also guarantees that a[1] exists on the next line. A bare "-" or "--" has no
    // name and is refused like a plain word.
    if (a.size() < 2 || a[0] != '-' || a == "--") return Fail("unexpected argument \"" + args[i] + "\"");
    a.remove_prefix(a[1] == '-' ? 2 : 1);
    const size_t eq = a.find('=');
    // Without '=', eq is npos and substr yields the whole argument. Only the first '=' splits, so
    // a value may contain more of them.
    const std::string_view name = a.substr(0, eq);
    const FlagInfo* info = nullptr;
    for (const FlagInfo& f : kFlags) {
      if (f.name == name) info = &f;
    }
    // Quotes the option as typed, dashes included, but drops its value.
    if (info == nullptr) return Fail("unknown option " + args[i].substr(0, args[i].find('=')));
    std::string_view value;
    if (eq != std::string_view::npos) {
      // "--kind=" passes an empty value on to Apply; it does not reach for the next argument.
      value = a.substr(eq + 1);
    } else if (info->boolean) {
      value = "true";
    } else if (i + 1 < args.size()) {
      // The next argument is taken whatever it looks like: "--listen --help" tries "--help" as the
      // address and fails. The increment keeps the loop from reading it again as an option.
      value = args[++i];
    } else {
      return Fail("option --" + std::string(name) + " needs a value");
    }
    if (std::string err = Apply(info->flag, info->name, value, opts, &help); !err.empty()) return Fail(err);
  }
  // Tested after the loop, so a bad option anywhere wins over --help.
  if (help) return {FlagsOutcome::kHelp, {}};
  return {};
}

std::string Usage() {
  return R"(usage: vtsim [options]

Serves the HTTP status endpoint of a simulated Vitess 10 or 22 server:
/debug/health, /debug/vars (counters that grow), /debug/vschema and
/debug/querylog (the text query log, one line per executed statement; ?full
shows string bind variables whole, and list ones in 10, as a real server does).

Options (--name=value, --name value, -name=value or -name value; a boolean
option alone means true):
  --kind=vtgate|vttablet  the server to simulate (default vtgate)
  --vitess-release=N      the Vitess release whose output to write: 10 (default) or 22.
                          22 writes the query log in its layout (vttablet's TransactionID,
                          vtgate's session fields, bind variables as JSON), publishes
                          BuildVersion and has a command line of --name flags only
  --listen=host:port      where to serve (default 127.0.0.1:15000; port 0: any free port)
  --vitess-bin-dir=DIR    the directory of the simulated server's executable in its
                          command line (default /vt/bin); the agent's explains run the
                          vtctl and vtexplain found there (tools/vtsubst has stand-ins)
  --querylog-rate=N       query-log lines per second on each stream (default 20; 0: as fast
                          as the reader takes them). Each line is its own HTTP chunk, written
                          and flushed on its own, as a real server writes them
  --querylog-buffer-size=N  lines a paced stream holds for a reader that is behind (default
                          10 for a vtgate, 50 for a vttablet, as a real server's defaults);
                          lines due beyond them are dropped and counted in /debug/vars as
                          StreamlogDeliveryDroppedMessages, as a real server does
  --querylog-lines=N      end each query-log stream after N lines (default: never)
  --querylog-silent       keep each query-log stream open without sending anything (after
                          its --querylog-lines, when given)
  --querylog-distinct     make every line a statement never logged before
  --utc-offset=+HH:MM     the UTC offset of the simulated server's clock, in which its query
                          log writes end times (default: this machine's local time zone)
  --print-statements      print the SQL of every statement the query log draws from, as
                          this kind logs it, one per line, and exit
  --help                  print this text

Exit status: 0 after SIGINT or SIGTERM or --help, 1 when it cannot listen, 2 for a bad
command line.
)";
}

}  // namespace tq::vtsim

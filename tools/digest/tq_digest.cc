// tq-digest: digests SQL statements the way the agent does, for operators and
// for testing.
//
// Reads one statement per line from standard input. Inside a line, \n, \t and
// \\ stand for a line feed, a tab and a backslash, so multi-line SQL fits on one
// line. Prints one line per statement:
//
//   digest <TAB> identifier (%016x) <TAB> verb <TAB> tags <TAB> truncated
//
// where tags are name=value pairs separated by spaces, and a line feed, a tab
// or a backslash inside the digest is written as \n, \t or \\. With --json,
// one JSON object per line with the keys "digest", "id" (the %016x text),
// "verb", "tags" (a list of [name, value] pairs), "truncated" and "comments".
#include <emmintrin.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_writer.h"
#include "core/digest/digest.h"
#include "core/digest/mysql/mysql.h"
#include "core/digest/query_id.h"
#include "core/digest/settings.h"

namespace {

constexpr const char* kUsage =
    "usage: tq-digest [flags] < statements\n"
    "\n"
    "Reads one SQL statement per line (\\n, \\t and \\\\ inside a line stand for a line feed,\n"
    "a tab and a backslash) and prints per statement: digest, identifier (%016x), verb,\n"
    "tags and truncation flag, separated by tabs.\n"
    "\n"
    "  --json                 one JSON object per line: digest, id, verb, tags, truncated, comments\n"
    "  --max-length N         max-digest-length (default 2048; below 1 or above 65000 means 65000)\n"
    "  --no-length-limit      digest the whole statement\n"
    "  --no-hex-in-names      only decimal runs in names become ? (digest-hex-in-object-names=false)\n"
    "  --stopwords a,b        cut the digest after the first of these words\n"
    "  --protect RE           keep names matching RE whole (\"*\" for all names)\n"
    "  --strip RE             strip columns of INSERT, SELECT and UPDATE when RE matches\n"
    "  --strip-insert RE      ... of INSERT only (also --strip-select, --strip-update)\n"
    "  --delimiters D         tag delimiters (default \"= \")\n"
    "  --allow a,b            only these tag names\n"
    "  --deny a,b             drop these tag names\n"
    "  --collect-comments     comment-collecting mode alone, as the sample intake uses it\n";

[[noreturn]] void Fail(const std::string& message) {
  std::fprintf(stderr, "tq-digest: %s\n", message.c_str());
  std::exit(2);
}

std::vector<std::string> SplitList(std::string_view s) {
  std::vector<std::string> out;
  if (s.empty()) return out;
  size_t start = 0;
  for (;;) {
    const size_t comma = s.find(',', start);
    out.emplace_back(s.substr(start, comma - start));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

struct Options {
  bool json = false;
  uint32_t add = 0;
  bool collect_comments = false;
};

Options ParseFlags(int argc, char** argv) {
  Options o;
  uint32_t defaults = tq::digest::MySQLDialect;
  for (int i = 1; i < argc; ++i) {
    const std::string_view flag = argv[i];
    auto value = [&]() -> std::string_view {
      if (i + 1 >= argc) Fail("flag needs an argument: " + std::string(flag));
      return argv[++i];
    };
    auto check = [&](const tq::Error& err, std::string_view name, std::string_view re) {
      if (err) Fail("Invalid " + std::string(name) + " regexp \"" + std::string(re) + "\" : " + err.message());
    };
    if (flag == "--json") {
      o.json = true;
    } else if (flag == "--max-length") {
      const std::string v(value());
      char* end = nullptr;
      const long n = std::strtol(v.c_str(), &end, 10);
      if (v.empty() || *end != '\0') Fail("invalid --max-length: " + v);
      tq::digest::SetMaxDigestLength(static_cast<int>(std::clamp<long>(n, -1, tq::digest::kMaxMaxDigestLength + 1)));
    } else if (flag == "--no-length-limit") {
      o.add |= tq::digest::NoLengthLimit;
    } else if (flag == "--no-hex-in-names") {
      defaults |= tq::digest::NoHexInObjectNames;
    } else if (flag == "--stopwords") {
      tq::digest::SetStopwords(SplitList(value()));
    } else if (flag == "--protect") {
      const std::string_view re = value();
      check(tq::digest::SetPreserveLiteralRegexp(re), "digest-protect-regexp", re);
    } else if (flag == "--strip") {
      const std::string_view re = value();
      check(tq::digest::SetColumnStripRegexp(re), "strip-columns-regexp", re);
    } else if (flag == "--strip-insert" || flag == "--strip-select" || flag == "--strip-update") {
      const std::string verb(flag.substr(8));
      const std::string_view re = value();
      check(tq::digest::SetColumnStripRegexp(re, {verb}), "strip-columns-regexp-" + verb, re);
    } else if (flag == "--delimiters") {
      tq::digest::delimitersType d;
      if (tq::Error err = d.Set(value())) Fail("invalid --delimiters: " + err.message());
      tq::digest::SetTagDelimiters(d);
    } else if (flag == "--allow") {
      tq::digest::SetAllowlistedTags(SplitList(value()));
    } else if (flag == "--deny") {
      tq::digest::SetDenylistedTags(SplitList(value()));
    } else if (flag == "--collect-comments") {
      o.collect_comments = true;
    } else if (flag == "-h" || flag == "--help") {
      std::fputs(kUsage, stdout);
      std::exit(0);
    } else {
      std::fputs(kUsage, stderr);
      Fail("unknown flag: " + std::string(flag));
    }
  }
  tq::mysql::SetDefaultOptions(defaults);
  return o;
}

// \n, \t and \\ become a line feed, a tab and a backslash; other bytes stay.
// The bytes between backslashes go over in one piece.
void Unescape(std::string_view line, std::string& out) {
  out.clear();
  for (;;) {
    const size_t b = line.find('\\');
    if (b == std::string_view::npos || b + 1 == line.size()) {
      out.append(line);
      return;
    }
    out.append(line.substr(0, b));
    const char n = line[b + 1];
    if (n == 'n' || n == 't' || n == '\\') {
      out += n == 'n' ? '\n' : n == 't' ? '\t' : '\\';
      line.remove_prefix(b + 2);
    } else {
      out += '\\';
      line.remove_prefix(b + 1);
    }
  }
}

// The position of the first line feed, tab or backslash in s at or after
// `from`, sixteen bytes at a time; s.size() when there is none.
size_t FindSpecial(std::string_view s, size_t from) {
  const __m128i nl = _mm_set1_epi8('\n'), tab = _mm_set1_epi8('\t'), bs = _mm_set1_epi8('\\');
  for (; from + 16 <= s.size(); from += 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + from));
    const __m128i hit =
        _mm_or_si128(_mm_cmpeq_epi8(x, nl), _mm_or_si128(_mm_cmpeq_epi8(x, tab), _mm_cmpeq_epi8(x, bs)));
    if (const int mask = _mm_movemask_epi8(hit); mask != 0) return from + static_cast<size_t>(__builtin_ctz(mask));
  }
  for (; from < s.size(); ++from) {
    const char c = s[from];
    if (c == '\n' || c == '\t' || c == '\\') return from;
  }
  return s.size();
}

// A line feed, a tab or a backslash is written as \n, \t or \\; the runs
// between them go over in one piece (a digest seldom has any).
void AppendEscaped(std::string& out, std::string_view s) {
  size_t from = 0;
  for (size_t i; (i = FindSpecial(s, from)) < s.size(); from = i + 1) {
    out.append(s.substr(from, i - from));
    out += '\\';
    out += s[i] == '\n' ? 'n' : s[i] == '\t' ? 't' : '\\';
  }
  out.append(s.substr(from));
}

void AppendHex16(std::string& out, uint64_t v) {
  static constexpr char kHex[] = "0123456789abcdef";
  char buf[16];
  for (int i = 15; i >= 0; --i, v >>= 4) buf[i] = kHex[v & 0xF];
  out.append(buf, 16);
}

void Format(std::string& out, const tq::digest::Result& res, uint64_t id, bool json) {
  if (json) {
    std::string hex;
    AppendHex16(hex, id);
    tq::JsonWriter j;
    j.BeginObject();
    j.Key("digest").String(res.digest);
    j.Key("id").String(hex);
    j.Key("verb").String(res.verb);
    j.Key("tags").BeginArray();
    for (const tq::digest::Tag& t : res.tags) j.BeginArray().String(t.Name).String(t.Value).EndArray();
    j.EndArray();
    j.Key("truncated").Bool(res.truncated);
    j.Key("comments").String(res.comments);
    j.EndObject();
    out += j.str();
    out += '\n';
    return;
  }
  AppendEscaped(out, res.digest);
  out += '\t';
  AppendHex16(out, id);
  out += '\t';
  out += res.verb;
  out += '\t';
  for (size_t i = 0; i < res.tags.size(); ++i) {
    if (i > 0) out += ' ';
    out += res.tags[i].Name;
    out += '=';
    out += res.tags[i].Value;
  }
  out += '\t';
  out += res.truncated ? "true" : "false";
  out += '\n';
}

}  // namespace

int main(int argc, char** argv) {
  const Options opts = ParseFlags(argc, argv);
  std::string pending, out;
  std::vector<char> buf(1 << 20);
  auto flush = [&] {
    if (!out.empty() && std::fwrite(out.data(), 1, out.size(), stdout) != out.size()) Fail("write error");
    out.clear();
  };
  // Statements are digested two at a time so that their identifiers are
  // hashed side by side (QueryIDs), which costs little more than one.
  struct Digested {
    std::string text;
    tq::digest::Result res;
  };
  Digested two[2];
  int held = 0;
  auto emit = [&] {
    if (held == 2) {
      const auto [a, b] = tq::digest::QueryIDs(two[0].res.digest, two[1].res.digest);
      Format(out, two[0].res, a, opts.json);
      Format(out, two[1].res, b, opts.json);
    } else if (held == 1) {
      Format(out, two[0].res, tq::digest::QueryID(two[0].res.digest), opts.json);
    }
    held = 0;
    if (out.size() > (1 << 16)) flush();
  };
  auto statement = [&](std::string_view line) {
    Digested& d = two[held];
    Unescape(line, d.text);
    d.res = opts.collect_comments ? tq::digest::Digest(d.text, tq::digest::CollectComments)
                                  : tq::mysql::TweakedDigest(d.text, opts.add, 0);
    if (++held == 2) emit();
  };
  for (;;) {
    const size_t n = std::fread(buf.data(), 1, buf.size(), stdin);
    if (n == 0) break;
    std::string_view chunk(buf.data(), n);
    for (;;) {
      const size_t nl = chunk.find('\n');
      if (nl == std::string_view::npos) {
        pending.append(chunk);
        break;
      }
      if (pending.empty()) {
        statement(chunk.substr(0, nl));
      } else {
        pending.append(chunk.substr(0, nl));
        statement(pending);
        pending.clear();
      }
      chunk.remove_prefix(nl + 1);
    }
  }
  if (std::ferror(stdin)) Fail("read error");
  if (!pending.empty()) statement(pending);
  emit();
  flush();
  return std::fflush(stdout) == 0 ? 0 : 1;
}

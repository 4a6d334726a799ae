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
//
// With --jobs N the input is cut into pieces of whole lines that N threads
// digest at once; the output keeps the order of the input.
#include <emmintrin.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/chan.h"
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
    "  --collect-comments     comment-collecting mode alone, as the sample intake uses it\n"
    "  --jobs N               digest on N threads (1-64, default 1); the output keeps the input's order\n";

// Ends the process at once: with --jobs other threads may still be digesting,
// so nothing static is torn down under them.
[[noreturn]] void Fail(const std::string& message) {
  std::fprintf(stderr, "tq-digest: %s\n", message.c_str());
  std::fflush(stderr);
  std::_Exit(2);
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
  int jobs = 1;
};

constexpr int kMaxJobs = 64;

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
    } else if (flag == "--jobs") {
      const std::string v(value());
      char* end = nullptr;
      const long n = std::strtol(v.c_str(), &end, 10);
      if (v.empty() || *end != '\0' || n < 1 || n > kMaxJobs)
        Fail("invalid --jobs (1-" + std::to_string(kMaxJobs) + "): " + v);
      o.jobs = static_cast<int>(n);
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

// Writes s at p and returns the position after it.
char* Put(char* p, std::string_view s) {
  std::memcpy(p, s.data(), s.size());
  return p + s.size();
}

// Writes s at p with a line feed, a tab or a backslash written as \n, \t or
// \\ (at most twice its size); the runs between them go over in one piece (a
// digest seldom has any).
char* PutEscaped(char* p, std::string_view s) {
  size_t from = 0;
  for (size_t i; (i = FindSpecial(s, from)) < s.size(); from = i + 1) {
    p = Put(p, s.substr(from, i - from));
    *p++ = '\\';
    *p++ = s[i] == '\n' ? 'n' : s[i] == '\t' ? 't' : '\\';
  }
  return Put(p, s.substr(from));
}

char* PutHex16(char* p, uint64_t v) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (int i = 15; i >= 0; --i, v >>= 4) p[i] = kHex[v & 0xF];
  return p + 16;
}

void Format(std::string& out, const tq::digest::Result& res, uint64_t id, bool json) {
  if (json) {
    char hex[16];
    PutHex16(hex, id);
    tq::JsonWriter j;
    j.BeginObject();
    j.Key("digest").String(res.digest);
    j.Key("id").String(std::string_view(hex, 16));
    j.Key("verb").String(res.verb);
    j.Key("tags").BeginArray();
    for (const tq::digest::TagView t : res.tags) j.BeginArray().String(t.Name).String(t.Value).EndArray();
    j.EndArray();
    j.Key("truncated").Bool(res.truncated);
    j.Key("comments").String(res.comments);
    j.EndObject();
    out += j.str();
    out += '\n';
    return;
  }
  // The line is written in one piece into room for its longest form.
  size_t most = 2 * res.digest.size() + 1 + 16 + 1 + res.verb.size() + 1 + 5 + 1;
  for (const tq::digest::TagView t : res.tags) most += t.Name.size() + t.Value.size() + 2;
  const size_t at = out.size();
  out.resize_and_overwrite(at + most, [&](char* o, size_t) {
    char* p = PutEscaped(o + at, res.digest);
    *p++ = '\t';
    p = PutHex16(p, id);
    *p++ = '\t';
    p = Put(p, res.verb);
    *p++ = '\t';
    for (size_t i = 0; i < res.tags.size(); ++i) {
      if (i > 0) *p++ = ' ';
      p = Put(p, res.tags[i].Name);
      *p++ = '=';
      p = Put(p, res.tags[i].Value);
    }
    *p++ = '\t';
    p = Put(p, res.truncated ? "true" : "false");
    *p++ = '\n';
    return static_cast<size_t>(p - o);
  });
}

// Digests lines into `out`, up to 64 statements before their identifiers are
// computed in one call (QueryIDs hashes several side by side, in less than
// half the time per statement of one at a time).
class Digester {
 public:
  explicit Digester(const Options& opts) : opts_(opts) {}

  // Every line of `piece` (separated by line feeds; a last line without one
  // counts too) is a statement; their output lines are appended to `out`.
  void Piece(std::string_view piece, std::string& out) {
    while (!piece.empty()) {
      const size_t nl = piece.find('\n');
      Statement(piece.substr(0, nl), out);
      if (nl == std::string_view::npos) break;
      piece.remove_prefix(nl + 1);
    }
    Emit(out);
  }

 private:
  static constexpr size_t kHeld = 64;

  void Statement(std::string_view line, std::string& out) {
    std::string& text = texts_[held_];
    Unescape(line, text);
    res_[held_] = opts_.collect_comments ? tq::digest::Digest(text, tq::digest::CollectComments)
                                         : tq::mysql::TweakedDigest(text, opts_.add, 0);
    digests_[held_] = res_[held_].digest;
    if (++held_ == kHeld) Emit(out);
  }

  void Emit(std::string& out) {
    uint64_t ids[kHeld];
    tq::digest::QueryIDs(std::span(digests_, held_), std::span(ids, held_));
    for (size_t i = 0; i < held_; ++i) Format(out, res_[i], ids[i], opts_.json);
    held_ = 0;
  }

  const Options& opts_;
  std::string texts_[kHeld];
  tq::digest::Result res_[kHeld];
  std::string_view digests_[kHeld];
  size_t held_ = 0;
};

void Write(const std::string& out) {
  if (!out.empty() && std::fwrite(out.data(), 1, out.size(), stdout) != out.size()) Fail("write error");
}

// Reads the next piece of standard input: about 256 KiB of whole lines (a
// longer line makes a longer piece; small pieces keep the threads of --jobs
// evenly busy to the end), after the unfinished line the last read left in
// `carry`. False at the end of the input with nothing left.
bool ReadPiece(std::string& piece, std::string& carry) {
  constexpr size_t kRead = 1 << 18;
  piece.swap(carry);
  carry.clear();
  for (;;) {
    const size_t have = piece.size();
    piece.resize(have + kRead);
    const size_t n = std::fread(piece.data() + have, 1, kRead, stdin);
    piece.resize(have + n);
    if (n == 0) {
      if (std::ferror(stdin)) Fail("read error");
      return !piece.empty();  // the last line may end without a line feed
    }
    // Only the new bytes are searched: those before hold no line feed.
    if (const void* nl = memrchr(piece.data() + have, '\n', n); nl != nullptr) {
      const size_t end = static_cast<size_t>(static_cast<const char*>(nl) - piece.data()) + 1;
      carry.assign(piece, end);
      piece.resize(end);
      return true;
    }
  }
}

// One thread: pieces digested in turn, the output written once it passes
// 64 KiB.
void RunOne(const Options& opts) {
  Digester digester(opts);
  std::string piece, carry, out;
  while (ReadPiece(piece, carry)) {
    digester.Piece(piece, out);
    if (out.size() > (1 << 16)) {
      Write(out);
      out.clear();
    }
  }
  Write(out);
}

// `jobs` threads digest pieces as they come; the reading thread writes their
// outputs in the order of the input. Two pieces per thread are in use at
// most, in slots whose text and output keep their storage from one piece to
// the next (fresh memory for every piece costs more in page faults than the
// threads gain).
void RunParallel(const Options& opts) {
  struct Piece {
    std::string text, out;
    tq::Chan<tq::Unit> done{1};  // sent once `out` holds the output of `text`
  };
  const size_t slots = 2 * static_cast<size_t>(opts.jobs);
  std::vector<std::unique_ptr<Piece>> pieces;
  for (size_t i = 0; i < slots; ++i) pieces.push_back(std::make_unique<Piece>());
  tq::Chan<Piece*> todo(static_cast<size_t>(opts.jobs));
  std::vector<std::jthread> workers;
  for (int i = 0; i < opts.jobs; ++i) {
    workers.emplace_back([&opts, &todo] {
      Digester digester(opts);
      while (std::optional<Piece*> p = todo.Recv()) {
        (*p)->out.clear();
        digester.Piece((*p)->text, (*p)->out);
        (*p)->done.Send({});
      }
    });
  }
  // Piece k of the input is in slot k % slots.
  size_t read = 0, written = 0;
  auto write_next = [&] {
    Piece& p = *pieces[written++ % slots];
    p.done.Recv();
    Write(p.out);
  };
  std::string carry;
  for (;;) {
    if (read - written == slots) write_next();
    Piece& p = *pieces[read % slots];
    if (!ReadPiece(p.text, carry)) break;
    todo.Send(&p);
    ++read;
  }
  todo.Close();
  while (written < read) write_next();
}

}  // namespace

int main(int argc, char** argv) {
  const Options opts = ParseFlags(argc, argv);
  if (opts.jobs == 1) {
    RunOne(opts);
  } else {
    RunParallel(opts);
  }
  return std::fflush(stdout) == 0 ? 0 : 1;
}

#include "core/digest/digest.h"

#include <emmintrin.h>
#include <re2/re2.h>
#include <tmmintrin.h>

#include <algorithm>
#include <bit>
#include <cassert>
#include <cstring>
#include <limits>

#include "core/digest/digest_internal.h"
#include "core/digest/settings_internal.h"

// How the scan is laid out
//
// One scan reads the text at r and writes the digest at w, from the start of
// the same buffer. A scan that must digest part of the text on its own (a
// subquery, the statement after a ';') is a frame on an explicit stack rather
// than a recursive call, so hostile nesting cannot exhaust the thread's stack.
// r and w are shared by all frames: a nested scan reads on from where its
// parent stopped and writes its digest right where the parent's digest ends;
// the parent then keeps it, cuts it or drops it. Every frame compares w with
// its own start (`wbase`) and its end E translated into write positions
// (`Ew`), so each nested digest is judged exactly as if it had been written
// into a buffer of its own.
//
// Writing in place must give exactly what a scan that reads an untouched copy
// would give. Nearly every rule writes no more than it has read, so w never
// passes r. The few that may write ahead of r (" <columns>", "...)", the ")"
// after an IN-list subquery that did not end on its own ")") call
// EnsureWritable first, which moves the unread input to a side buffer in the
// rare case where the write would reach it; as every later step again writes
// no more than it reads, the text then grows by at most the lead of w over r.
// The input also moves aside before a word that may turn out to be the
// "select" of "(select" is written: the nested scan reads that word again.
//
// Names, and runs of names with single spaces between them, are read and
// written sixteen bytes at a time (SSE2). A block written at w stores back
// what is already there past the bytes it means to write, so it changes no
// other byte; these paths run only where such a block stays inside the text,
// and only where the rules they skip could not have acted (each says why).

namespace tq::digest {
namespace {

// ---------------------------------------------------------------------------
// Byte classes.

enum : uint16_t {
  kWs = 1 << 0,  // 0x00-0x20 and 0xA0
  kDigit = 1 << 1,
  kHex = 1 << 2,  // hexadecimal digit
  kHexLetter = 1 << 3,
  kUpper = 1 << 4,
  kLower = 1 << 5,
  kUnderscore = 1 << 6,
  kDollar = 1 << 7,
  kStopper = 1 << 8,   // ends a VALUES list at depth 0
  kTagName = 1 << 9,   // word bytes, '-' and '.'
  kCutKeep = 1 << 10,  // lower, '_', '?': removed by the cut of a word at E
  kHexOrQ = 1 << 11,   // hexadecimal digit or '?'
};
constexpr uint16_t kLetter = kUpper | kLower;
constexpr uint16_t kAlnum = kLetter | kDigit;
constexpr uint16_t kWord = kAlnum | kUnderscore;

// What the main loop does with the byte at r.
enum Action : uint8_t {
  kActOther,
  kActWs,
  kActSlash,
  kActStar,
  kActMinus,
  kActPlus,
  kActHash,
  kActSQuote,
  kActDQuote,
  kActBackQuote,
  kActBX,  // B b X x: maybe a quoted bit or hexadecimal literal
  kActN,   // N n: maybe a national string
  kActUnderscore,
  kActDigit,
  kActLetter,
  kActDot,
  kActSemi,
  kActCmp,        // < = >
  kActBangColon,  // ! :
  kActOpen,
  kActClose,
};

struct Tables {
  uint16_t cls[256];
  uint8_t act[256];
  char word[256];  // inside a word: letters lowered, '$' kept; 0 for every other byte
  char tag[256];   // in a tag's text: letters lowered, digits and '_' kept; 0 for every other byte
};

constexpr Tables MakeTables() {
  Tables t{};
  for (int c = 0; c < 256; ++c) {
    uint16_t k = 0;
    if (c <= 0x20 || c == 0xA0) k |= kWs;
    if (c >= '0' && c <= '9') k |= kDigit | kHex;
    if ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')) k |= kHex | kHexLetter;
    if (c >= 'A' && c <= 'Z') k |= kUpper;
    if (c >= 'a' && c <= 'z') k |= kLower;
    if (c == '_') k |= kUnderscore;
    if (c == '$') k |= kDollar;
    if ((k & kWord) || c == '-' || c == '.') k |= kTagName;
    if ((k & (kDigit | kLetter | kUnderscore)) || c == '"' || c == '#' || c == '%' || c == '*' || c == '+' ||
        c == '-' || c == '/' || c == ';' || c == '<' || c == '=' || c == '>' || c == '`') {
      k |= kStopper;
    }
    if ((k & (kLower | kUnderscore)) || c == '?') k |= kCutKeep;
    if ((k & kHex) || c == '?') k |= kHexOrQ;
    t.cls[c] = k;
    t.word[c] = (k & kUpper) ? static_cast<char>(c | 0x20) : ((k & kLower) || c == '$') ? static_cast<char>(c) : 0;
    t.tag[c] = (k & kUpper)                            ? static_cast<char>(c | 0x20)
               : (k & (kLower | kDigit | kUnderscore)) ? static_cast<char>(c)
                                                       : 0;

    uint8_t a = kActOther;
    if (k & kWs) {
      a = kActWs;
    } else if (k & kDigit) {
      a = kActDigit;
    } else if (c == 'B' || c == 'b' || c == 'X' || c == 'x') {
      a = kActBX;
    } else if (c == 'N' || c == 'n') {
      a = kActN;
    } else if (k & kLetter) {
      a = kActLetter;
    } else {
      constexpr struct {
        char c;
        Action a;
      } kPunctuation[] = {
          {'/', kActSlash},     {'*', kActStar},   {'-', kActMinus},     {'+', kActPlus},       {'#', kActHash},
          {'\'', kActSQuote},   {'"', kActDQuote}, {'`', kActBackQuote}, {'_', kActUnderscore}, {'.', kActDot},
          {';', kActSemi},      {'<', kActCmp},    {'=', kActCmp},       {'>', kActCmp},        {'!', kActBangColon},
          {':', kActBangColon}, {'(', kActOpen},   {')', kActClose},
      };
      for (const auto& p : kPunctuation) {
        if (c == static_cast<uint8_t>(p.c)) a = p.a;
      }
    }
    t.act[c] = a;
  }
  return t;
}

constexpr Tables kTables = MakeTables();

inline uint16_t Cls(char c) { return kTables.cls[static_cast<uint8_t>(c)]; }
inline bool IsWs(char c) { return Cls(c) & kWs; }
inline bool IsDigit(char c) { return Cls(c) & kDigit; }
inline bool IsWordByte(char c) { return Cls(c) & kWord; }
inline char Lower(char c) { return (Cls(c) & kUpper) ? static_cast<char>(c | 0x20) : c; }

bool EqualsFold(const char* p, size_t n, std::string_view lower) {
  if (n != lower.size()) return false;
  for (size_t i = 0; i < n; ++i) {
    if (Lower(p[i]) != lower[i]) return false;
  }
  return true;
}

// The length of the leftmost match of `re` in [p, p+n) when it starts at p;
// 0 when it starts later, is empty or there is none. The leftmost-first
// match that starts at p is the one an anchored search finds.
size_t PrefixMatchLength(const RE2& re, const char* p, size_t n) {
  re2::StringPiece m;
  if (!re.Match(re2::StringPiece(p, n), 0, n, RE2::ANCHOR_START, &m, 1)) return 0;
  return m.size();
}

// Every byte above 126 becomes a space, sixteen bytes at a time and without
// a branch: one unsigned compare marks the lanes above 126, they get the
// space and every other lane is stored back as it was, which is what a test
// of each byte would do.
typedef uint8_t Bytes16 __attribute__((vector_size(16)));

inline void ReplaceHighBytes16(char* p) {
  Bytes16 x;
  std::memcpy(&x, p, 16);
  const Bytes16 high = reinterpret_cast<Bytes16>(x > 126);  // 0xFF in the lanes to replace
  x = (x & ~high) | (high & ' ');
  std::memcpy(p, &x, 16);
}

void ReplaceHighBytes(char* p, size_t n) {
  if (n < 16) {
    for (size_t i = 0; i < n; ++i) {
      if (static_cast<uint8_t>(p[i]) > 126) p[i] = ' ';
    }
    return;
  }
  for (size_t i = 0; i + 16 < n; i += 16) ReplaceHighBytes16(p + i);
  // The last sixteen bytes may overlap bytes already done: those are at most
  // 126 by now and stay as they are.
  ReplaceHighBytes16(p + n - 16);
}

// Byte shuffles (SSSE3) need a check of the processor: x86-64 promises SSE2
// alone.
bool HasByteShuffle() {
  static const bool has = __builtin_cpu_supports("ssse3") && __builtin_cpu_supports("popcnt");
  return has;
}

// ---------------------------------------------------------------------------
// Scan state.

constexpr int64_t kUnset = -1;  // column-strip positions: not seen yet; 0 means given up

enum StripBit : uint8_t { kBitInsert = 1, kBitSelect = 2, kBitUpdate = 4 };

struct ColumnStrip {
  uint8_t active = 0;  // StripBit
  bool is_select = false;
  bool is_update = false;
  bool explain = false;
  bool set_seen = false;
  int64_t select_depth = 0;
  // Write positions.
  int64_t p_sel = kUnset, from = kUnset, p_upd = kUnset, where = kUnset, p_ins = kUnset;

  void ResetPositions() { p_sel = from = p_upd = where = p_ins = kUnset; }
};

struct Frame {
  enum Kind : uint8_t { kTop, kStatement, kSubquery, kInSubquery };
  Kind kind = kTop;
  bool versioned = false;  // inside a /*!NNNNN ... */ comment
  bool truncated = false;
  bool ended_on_paren = false;  // a nested scan that met its closing ')'
  bool closes_sorted = true;    // the group ends are non-decreasing (lets the collapse stop early)
  int64_t depth = 0;
  size_t wbase = 0;  // where this scan's digest starts
  size_t rbase = 0;  // where its input starts
  size_t E = 0;      // scan end, an input position
  size_t Ew = 0;     // E as a write position (wbase + E - rbase)
  size_t bufw = 0;   // the end of the working buffer as a write position
  size_t obase = 0;  // this scan's entries of the group start list
  size_t cbase = 0;  // ... and of the group end list
  ColumnStrip strip;
};

// Per-thread storage reused by every call, so nested scans and long
// statements do not allocate once the thread has warmed up.
struct Scratch {
  std::vector<Frame> frames;
  std::vector<size_t> opens;   // group starts (write positions after a '(')
  std::vector<size_t> closes;  // group ends (write positions after a ')')
  std::string input_copy;      // the unread input, once in-place writing would reach it
  std::string text;            // the statement text searched by the INSERT expression

  void Trim() {
    constexpr size_t kKeep = 1 << 16;
    if (frames.capacity() > 1024) std::vector<Frame>().swap(frames);
    if (opens.capacity() > kKeep) std::vector<size_t>().swap(opens);
    if (closes.capacity() > kKeep) std::vector<size_t>().swap(closes);
    if (input_copy.capacity() > kKeep) std::string().swap(input_copy);
    if (text.capacity() > kKeep) std::string().swap(text);
  }
};

thread_local Scratch tls_scratch;

class Scanner {
 public:
  // How a scan runs: the way digests are made, or one of the two references
  // the tests hold it to (a scan over an untouched copy of the input; the
  // rules taken byte by byte, without the block paths and shortcuts).
  enum class Mode : uint8_t { kFast, kSeparateOutput, kByteByByte };
  // Fills `res` as the scan goes; Run ends the scan.
  Scanner(std::string& text, uint32_t options, std::string_view delimiters, Mode mode, Result& res);
  void Run();

 private:
  enum class End : uint8_t { kNone, kPush, kLoop, kStop, kParen, kInsertStop };
  struct Quoted {
    size_t end;
    bool closed;
  };

  Frame& Top() { return s_.frames.back(); }
  void PushFrame(Frame::Kind kind, size_t wbase, size_t rbase);
  End ScanLoop();
  End Word();
  End TrackColumns(size_t word_w);
  End Open();
  End InList();
  void Values();
  End Semicolon();
  End QuotedName();
  void Collapse();
  void Finish();
  bool Resume(const Frame& child, End* why);
  void Done();

  bool IsVersioned(size_t r) const;
  Quoted SkipString(size_t p, char q, char alt) const;
  size_t NumberEnd(size_t r, size_t w, size_t wbase) const;
  size_t LineCommentEnd(size_t from) const;
  size_t DigitRun(size_t r, size_t limit, size_t& w, size_t wbase) const;
  size_t Comment(size_t r, bool* ws_after);
  void AppendComment(const char* p, size_t n);
  void Tags(const char* body, size_t n);
  bool IsSep(char c) const { return nsep_ > 0 && (c == sep_[0] || c == sep_[1]); }
  char Alt(char q) const;

  bool InsertExpressionFound();
  void EndOfStatement(size_t x, bool ended_on_paren);
  void CutAtStopwords(const Frame& f);

  // The byte at p when p lies before the scan end `end`; 0, which no rule
  // looks for, past it. A token that starts before the end is read to its end
  // (the working buffer runs on past the end for that alone), but every look
  // at what follows a token, and every take of it, goes through here: the
  // length limit cuts the statement at the end, so nothing after it may add
  // to the digest or decide how what came before is written.
  char Next(size_t p, size_t end) const { return p < end ? in_[p] : '\0'; }

  // Whether block writes at w (sixteen bytes, of which only the first may
  // count) for input read at r stay inside the text. In place they do: w
  // never passes r, and blocks are read only before the buffer's end.
  bool BlockRoom(size_t r, size_t w) const { return in_ == out_ || w + (bufend_ - r) + 16 <= text_.size(); }

  void Separate();
  // Before writing the digest up to `end`: when that reaches input not read
  // yet, the input moves to a side buffer, and the text grows when the digest
  // may then outrun its end.
  void EnsureWritable(size_t end) {
    if (end > r_) MakeRoom(end);
  }
  void MakeRoom(size_t end);
  // Writes one byte at w after any byte at r it may cover has been read.
  void Put(char c) {
    EnsureWritable(w_ + 1);
    out_[w_++] = c;
  }

  const internal::Settings& settings_;
  Scratch& s_;
  std::string& text_;
  char* out_;
  char* in_;
  size_t bufend_;
  size_t limit_;
  bool mysql_;
  bool collect_;
  bool nohex_;
  bool plain_names_;    // no protected names: a name's digest is the name lowered (block paths on)
  bool plain_numbers_;  // the shortcut for a plain run of digits is on
  bool tag_blocks_;     // tag text is normalised sixteen bytes at a time
  uint8_t strip_bits_ = 0;
  char sep_[2] = {0, 0};
  char split_[2] = {0, 0};
  int nsep_ = 0;
  int nsplit_ = 0;

  size_t r_ = 0;
  size_t w_ = 0;
  bool insert_stop_ = false;
  std::string_view verb_;
  Result& res_;  // filled as the scan goes: tags and collected comments on the way, the rest by Done
};

Scanner::Scanner(std::string& text, uint32_t options, std::string_view delimiters, Mode mode, Result& res)
    : settings_(internal::CurrentSettings()), s_(tls_scratch), text_(text), res_(res) {
  out_ = in_ = text.data();
  const size_t len = text.size();
  const size_t max = static_cast<size_t>(settings_.max_length);
  const bool unlimited = options & NoLengthLimit;
  limit_ = unlimited ? std::numeric_limits<size_t>::max() : max;
  bufend_ = (unlimited || max >= len) ? len : std::min(len, max + 63);
  mysql_ = options & MySQLDialect;
  collect_ = options & CollectComments;
  nohex_ = options & NoHexInObjectNames;
  plain_names_ = mode != Mode::kByteByByte && !settings_.protect_all && settings_.protect == nullptr;
  plain_numbers_ = mode != Mode::kByteByByte;
  tag_blocks_ = mode != Mode::kByteByByte && HasByteShuffle();

  // Bytes outside printable ASCII become spaces; beyond the working buffer
  // nothing is read.
  ReplaceHighBytes(out_, bufend_);

  // The setting unless the call names its own (which are then read as a
  // delimitersType reads them).
  delimitersType call;
  if (!delimiters.empty()) call = delimitersType::ForCall(delimiters);
  const std::string& dt = (delimiters.empty() ? settings_.delimiters : call).String();
  if (!dt.empty()) {
    sep_[0] = sep_[1] = dt[0];
    nsep_ = 1;
    if (dt.size() == 4) sep_[1] = dt[2];
  }
  if (dt.size() >= 2) {
    split_[0] = split_[1] = dt[1];
    nsplit_ = 1;
    if (dt.size() == 4) split_[1] = dt[3];
  }

  if (settings_.strip[internal::kStripInsert]) strip_bits_ |= kBitInsert;
  if (settings_.strip[internal::kStripSelect]) strip_bits_ |= kBitSelect;
  if (settings_.strip[internal::kStripUpdate]) strip_bits_ |= kBitUpdate;

  if (mode == Mode::kSeparateOutput) {
    s_.input_copy.assign(in_, bufend_);
    in_ = s_.input_copy.data();
  }
}

void Scanner::Separate() {
  if (in_ != out_) return;
  // The byte before r is kept too: the hexadecimal-letter rule of words and
  // the end of a VALUES list look at it.
  const size_t from = r_ > 0 ? r_ - 1 : 0;
  s_.input_copy.resize(bufend_);
  std::memcpy(s_.input_copy.data() + from, in_ + from, bufend_ - from);
  in_ = s_.input_copy.data();
}

void Scanner::MakeRoom(size_t end) {
  Separate();
  // From here on every step writes at most what it reads, so the digest can
  // outrun the end of the working buffer by no more than it is ahead of r now.
  const size_t need = bufend_ + (end - r_);
  if (need > text_.size()) {
    text_.resize(need);
    out_ = text_.data();
  }
}

void Scanner::PushFrame(Frame::Kind kind, size_t wbase, size_t rbase) {
  Frame f;
  f.kind = kind;
  f.wbase = wbase;
  f.rbase = rbase;
  const size_t rest = bufend_ - rbase;
  if (limit_ < rest) {
    f.E = rbase + limit_;
    f.truncated = true;
  } else {
    f.E = bufend_;
  }
  f.Ew = f.E - rbase + wbase;
  f.bufw = bufend_ - rbase + wbase;
  f.obase = s_.opens.size();
  f.cbase = s_.closes.size();
  f.strip.active = strip_bits_;
  s_.frames.push_back(f);
  r_ = rbase;
  w_ = wbase;
  if (kind == Frame::kTop || kind == Frame::kStatement) {
    while (r_ < bufend_ && IsWs(in_[r_])) ++r_;
  }
}

void Scanner::Run() {
  s_.frames.clear();
  s_.opens.clear();
  s_.closes.clear();
  PushFrame(Frame::kTop, 0, 0);
  for (;;) {
    End why = ScanLoop();
    if (why == End::kPush) continue;
    for (;;) {
      Finish();
      if (s_.frames.size() == 1) {
        Done();
        s_.Trim();
        return;
      }
      const Frame child = Top();
      s_.frames.pop_back();
      s_.opens.resize(child.obase);
      s_.closes.resize(child.cbase);
      if (Resume(child, &why)) break;
    }
  }
}

void Scanner::Done() {
  res_.digest = std::string_view(out_, w_);
  res_.verb = insert_stop_ ? GetVerb(res_.digest) : verb_;
  res_.truncated = !insert_stop_ && s_.frames.front().truncated;
  if (!res_.comments.empty()) res_.comments += "*/";
}

// Finishing a scan: end-of-statement column stripping, trailing spaces and
// ';' removed; then the verb (top level only) and the stop-word cut (top-level
// scans and further statements). A digest ended by INSERT column stripping is
// left as it stands.
void Scanner::Finish() {
  if (insert_stop_) return;
  Frame& f = Top();
  EndOfStatement(f.E, f.ended_on_paren);
  while (w_ > f.wbase && (out_[w_ - 1] == ' ' || out_[w_ - 1] == ';')) --w_;
  if (f.kind == Frame::kTop) verb_ = GetVerb(std::string_view(out_, w_));
  if (f.kind == Frame::kTop || f.kind == Frame::kStatement) CutAtStopwords(f);
}

void Scanner::CutAtStopwords(const Frame& f) {
  const std::string_view d(out_ + f.wbase, w_ - f.wbase);
  size_t cut = d.size();
  for (const std::string& word : settings_.stopwords) {
    if (word.empty()) continue;
    const size_t pos = d.find(word);
    if (pos != std::string_view::npos && pos < cut) cut = pos + word.size();
  }
  w_ = f.wbase + cut;
}

// Back in the parent after a nested scan: keep, cut or drop the nested digest
// (it was written where the parent's digest ends). Returns false when the
// parent ends here, with the reason in *why.
bool Scanner::Resume(const Frame& child, End* why) {
  Frame& p = Top();
  p.truncated |= child.truncated;
  switch (child.kind) {
    case Frame::kStatement:
      *why = insert_stop_ ? End::kInsertStop : End::kLoop;
      return false;
    case Frame::kSubquery:
      if (w_ <= p.Ew) {
        if (child.ended_on_paren && !insert_stop_ && w_ < p.Ew) {
          Put(')');
          --p.depth;
          Collapse();
        }
      } else {
        // The longest prefix of at most E - w + 1 bytes that ends in a space.
        size_t j = std::min(w_ - child.wbase, p.Ew - child.wbase + 1);
        while (j > 0 && out_[child.wbase + j - 1] != ' ') --j;
        w_ = child.wbase + j;
      }
      break;
    case Frame::kInSubquery:
      if (w_ <= p.Ew) {
        if (!insert_stop_ && w_ < p.Ew) {
          Put(')');
          Collapse();
        }
      } else {
        w_ = child.wbase;
      }
      // The nested scan may have read on past this scan's end, where a ')'
      // is no longer this scan's to take.
      if (!insert_stop_ && Next(r_, p.E) == ')') {
        ++r_;
        Put(')');
        Collapse();
      }
      break;
    case Frame::kTop:
      break;
  }
  if (insert_stop_) {
    *why = End::kInsertStop;
    return false;
  }
  return true;
}

bool Scanner::IsVersioned(size_t r) const {
  if (bufend_ - r < 12 || in_[r + 2] != '!') return false;
  const char* v = in_ + r + 3;
  for (int i = 0; i < 5; ++i) {
    if (!IsDigit(v[i])) return false;
  }
  return IsWs(v[5]) && std::memcmp(v, "10000", 5) >= 0 && std::memcmp(v, "89999", 5) <= 0;
}

char Scanner::Alt(char q) const {
  if (!mysql_) return 0;
  return q == '\'' ? '"' : '\'';
}

// Skips the quoted literal whose opening quote q is at p: an odd run of
// backslashes escapes a quote; a quote followed (after whitespace) by q, or by
// `alt`, which then swaps roles with q, starts a new segment of the same
// literal. Without a closing quote the literal runs to the end of the buffer.
Scanner::Quoted Scanner::SkipString(size_t p, char q, char alt) const {
  const char* in = in_;
  size_t pos = p + 1;
  for (;;) {
    const void* hit = pos < bufend_ ? std::memchr(in + pos, q, bufend_ - pos) : nullptr;
    if (hit == nullptr) return {bufend_, false};
    const size_t c = static_cast<const char*>(hit) - in;
    size_t b = c;
    while (b > p + 1 && in[b - 1] == '\\') --b;
    if ((c - b) & 1) {
      pos = c + 1;
      continue;
    }
    size_t j = c + 1;
    while (j < bufend_ && IsWs(in[j])) ++j;
    if (j == bufend_) return {c + 1, true};
    if (in[j] == q) {
      p = j;
      pos = j + 1;
      continue;
    }
    if (alt != 0 && in[j] == alt) {
      std::swap(q, alt);
      p = j;
      pos = j + 1;
      continue;
    }
    return {c + 1, true};
  }
}

// The end of the number at r, or 0 when none starts there. The digest so far
// (up to w) decides whether a leading '.' can start one.
size_t Scanner::NumberEnd(size_t r, size_t w, size_t wbase) const {
  const char* in = in_;
  const size_t n = bufend_;
  size_t p = r;
  bool sign = false;
  if (in[p] == '+' || in[p] == '-') {
    sign = true;
    if (++p >= n) return 0;
  }
  if (in[p] == '0' && p + 1 < n && (in[p + 1] == 'x' || in[p + 1] == 'b')) {
    size_t q = p + 2;
    while (q < n && (Cls(in[q]) & kHex)) ++q;
    if (q < n && IsWordByte(in[q])) return 0;
    return q;
  }
  size_t q = p;
  while (q < n && IsDigit(in[q])) ++q;
  size_t digits = q - p;
  if (q < n && in[q] == '.') {
    bool take = true;
    if (!sign && digits == 0 && w > wbase) {
      const char last = out_[w - 1];
      if (last == '?' || IsWordByte(last)) take = false;
    }
    if (take) {
      const size_t s = ++q;
      while (q < n && IsDigit(in[q])) ++q;
      digits += q - s;
    }
  }
  if (digits == 0) return 0;
  if (q < n && (in[q] == 'e' || in[q] == 'E')) {
    ++q;
    if (q < n && (in[q] == '+' || in[q] == '-')) ++q;
    while (q < n && IsDigit(in[q])) ++q;
  }
  if (q < n && IsWordByte(in[q])) return 0;
  return q;
}

// After a line comment that starts before `from`: just after the next line
// feed and the whitespace that follows it; npos without a line feed.
size_t Scanner::LineCommentEnd(size_t from) const {
  const void* nl = from < bufend_ ? std::memchr(in_ + from, '\n', bufend_ - from) : nullptr;
  if (nl == nullptr) return std::string_view::npos;
  size_t r = static_cast<const char*>(nl) - in_ + 1;
  while (r < bufend_ && IsWs(in_[r])) ++r;
  return r;
}

// A run of digits inside a name, starting at r: by default the maximal run of
// hexadecimal digits, which also takes the hexadecimal digits and '?' written
// just before it when that makes a longer run; one "?" is written.
size_t Scanner::DigitRun(size_t r, size_t limit, size_t& w, size_t wbase) const {
  const char* in = in_;
  char* const out = out_;
  if (nohex_) {
    while (r < limit && IsDigit(in[r])) ++r;
    out[w++] = '?';
    return r;
  }
  size_t q = r;
  while (q < limit && (Cls(in[q]) & kHex)) ++q;
  const size_t n = q - r;
  size_t k = 0;
  while (w - k > wbase && (Cls(out[w - k - 1]) & kHexOrQ)) ++k;
  if (k > 1 || n > 1 || (k == 1 && out[w - 1] == '?')) w -= k;
  out[w++] = '?';
  return q;
}

// The number of leading letters among the eight bytes at p (bytes there are at
// most 126), and the eight bytes with those letters lowered and the rest as
// they are.
inline unsigned LetterRun8(const char* p, uint64_t* lowered) {
  constexpr uint64_t kHigh = 0x8080808080808080ULL;
  uint64_t x;
  std::memcpy(&x, p, 8);
  if constexpr (std::endian::native != std::endian::little) x = __builtin_bswap64(x);
  const uint64_t y = x | 0x2020202020202020ULL;  // a letter is then in 'a'..'z'
  const uint64_t letters = (y + 0x1F1F1F1F1F1F1F1FULL) & ~(y + 0x0505050505050505ULL) & kHigh;
  const uint64_t others = ~letters & kHigh;
  const unsigned n = others == 0 ? 8 : static_cast<unsigned>(std::countr_zero(others)) / 8;
  const uint64_t run = n == 8 ? ~uint64_t{0} : (uint64_t{1} << (8 * n)) - 1;
  x |= (letters >> 2) & run;  // 0x80 >> 2 is the case bit 0x20
  if constexpr (std::endian::native != std::endian::little) x = __builtin_bswap64(x);
  std::memcpy(lowered, &x, 8);
  return n;
}

// A hexadecimal letter at r followed by hexadecimal letters and then a digit.
bool HexLettersThenDigit(const char* in, size_t r, size_t limit) {
  size_t j = r + 1;
  while (j < limit && (Cls(in[j]) & kHexLetter)) ++j;
  return j < limit && IsDigit(in[j]);
}

// Sixteen-byte blocks (SSE2, part of every x86-64): the lanes of a block
// that hold letters or digits, and the block with its letters lowered. The
// bytes scanned are at most 126 here, so a byte with the case bit set is a
// letter exactly when it lies in 'a'..'z'.
inline __m128i LetterLanes(__m128i x) {
  const __m128i y = _mm_or_si128(x, _mm_set1_epi8(0x20));
  return _mm_and_si128(_mm_cmpgt_epi8(y, _mm_set1_epi8('a' - 1)), _mm_cmplt_epi8(y, _mm_set1_epi8('z' + 1)));
}

inline __m128i DigitLanes(__m128i x) {
  return _mm_and_si128(_mm_cmpgt_epi8(x, _mm_set1_epi8('0' - 1)), _mm_cmplt_epi8(x, _mm_set1_epi8('9' + 1)));
}

inline __m128i LowerLetters(__m128i x, __m128i letter) {
  return _mm_or_si128(x, _mm_and_si128(letter, _mm_set1_epi8(0x20)));
}

// Names in blocks: which bytes are letters, '_' or '$', and the block with
// its letters lowered.
struct NameBlock {
  __m128i lowered;
  unsigned run;      // the number of leading name bytes, 0..16
  bool digit_after;  // the byte that ends the run (when it is in the block) is a digit
};

inline NameBlock ReadNameBlock(const char* p) {
  const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i letter = LetterLanes(x);
  const __m128i name =
      _mm_or_si128(letter, _mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('_')), _mm_cmpeq_epi8(x, _mm_set1_epi8('$'))));
  const unsigned run =
      static_cast<unsigned>(std::countr_zero(~static_cast<unsigned>(_mm_movemask_epi8(name)) | 0x10000u));
  const unsigned digits = static_cast<unsigned>(_mm_movemask_epi8(DigitLanes(x)));
  return {LowerLetters(x, letter), run, ((digits >> run) & 1) != 0};
}

// A run of letters, '_' and '$'. The first block, lowered, is kept for the
// write: most names fit in it.
struct NameRun {
  size_t end;
  bool digit_after;  // a digit ends it
  __m128i first;
};

// The run at r, reading whole blocks that lie before `limit`; false when the
// run reaches the last block that does not.
inline bool FindNameRun(const char* in, size_t r, size_t limit, NameRun* run) {
  if (r + 16 > limit) return false;
  NameBlock b = ReadNameBlock(in + r);
  run->first = b.lowered;
  for (size_t q = r;;) {
    if (b.run < 16) {
      run->end = q + b.run;
      run->digit_after = b.digit_after;
      return true;
    }
    q += 16;
    if (q + 16 > limit) return false;
    b = ReadNameBlock(in + q);
  }
}

// Stores the first n bytes of v at p (n below 16); the other bytes of the
// sixteen at p keep what they hold.
inline void StorePrefix(char* p, __m128i v, size_t n) {
  __m128i* const dst = reinterpret_cast<__m128i*>(p);
  const __m128i keep = _mm_cmpgt_epi8(_mm_set1_epi8(static_cast<char>(n)),
                                      _mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15));
  _mm_storeu_si128(dst, _mm_or_si128(_mm_and_si128(keep, v), _mm_andnot_si128(keep, _mm_loadu_si128(dst))));
}

// Writes the run at r lowered at w, a block at a time; a block's bytes past
// the run keep what is at w already. With w at or before r in the same buffer
// every block is read before it is written, and no write reaches input after
// the run.
inline void PutLoweredName(const char* in, size_t r, const NameRun& run, char* out, size_t w) {
  __m128i lowered = run.first;
  for (;;) {
    const size_t left = run.end - r;
    if (left < 16) {
      StorePrefix(out + w, lowered, left);
      return;
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + w), lowered);
    r += 16;
    w += 16;
    if (r == run.end) return;
    lowered = ReadNameBlock(in + r).lowered;
  }
}

// The length of the phrase at r, whose first byte is a space: one or more
// times a single space and a plain name that starts with a letter, ending in
// a byte that is neither a name byte, a digit nor a quote; 0 when there is
// none within the sixteen bytes at r (which must lie before the buffer's
// end). `lowered` is the block with its letters lowered.
//
// After a plain name, the main loop would take each space and name of such a
// phrase one by one and write them exactly as they are, lowered: a space
// after a name byte is written as is, a letter after it starts a word, and
// each of those words is a plain name (not after '(' or '_', not ended by a
// digit). Of the rules that apply at the end of a word only two can act:
// "true" and "false" become "?" (the digest is long enough for both; "null"
// would need a '=' before it), and the cut at E (the caller checks E). A
// phrase with a word ending in "true" or "false" is left to the main loop.
// A quote right after the last word is left out because a word of one letter
// before it may start a literal (x'..', b'..', n'..').
inline size_t PhraseLength(const char* in, size_t r, __m128i* lowered) {
  const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + r));
  const __m128i letter = LetterLanes(x);
  auto bits = [](__m128i m) { return static_cast<uint32_t>(_mm_movemask_epi8(m)); };
  auto is = [&](__m128i v, char b) { return bits(_mm_cmpeq_epi8(v, _mm_set1_epi8(b))); };
  const uint32_t L = bits(letter);
  const uint32_t N = L | is(x, '_') | is(x, '$');
  const uint32_t space = is(x, ' ') & (L >> 1);  // a space with a letter after it
  if ((space & 1) == 0) return 0;
  const uint32_t in_phrase = N | space;
  const unsigned len = static_cast<unsigned>(std::countr_one(in_phrase));  // at most 16
  const uint32_t digit = bits(DigitLanes(x));
  const uint32_t quote = is(x, '\'') | is(x, '"');
  unsigned k = len;
  if (len == 16 || ((digit | quote) >> len) & 1) {
    // The last word may go on past the block, or is not plain: the phrase
    // ends before the space that starts it.
    const uint32_t before = space & ((1u << len) - 1) & ~1u;
    if (before == 0) return 0;
    k = 31 - static_cast<unsigned>(std::countl_zero(before));
  }
  *lowered = LowerLetters(x, letter);
  // Word ends ending "true" or "false", looked for in the lowered bytes.
  const uint32_t ends = N & ~(N >> 1) & ((1u << k) - 1);
  const uint32_t e = is(*lowered, 'e');
  if ((ends & e) != 0) {
    const uint32_t t = is(*lowered, 't'), ru = is(*lowered, 'r'), u = is(*lowered, 'u');
    const uint32_t f = is(*lowered, 'f'), a = is(*lowered, 'a'), l = is(*lowered, 'l'), s = is(*lowered, 's');
    const uint32_t true_at = (t & (ru >> 1) & (u >> 2) & (e >> 3)) << 3;
    const uint32_t false_at = (f & (a >> 1) & (l >> 2) & (s >> 3) & (e >> 4)) << 4;
    if (((true_at | false_at) & ends) != 0) return 0;
  }
  return k;
}

// After a word was written up to w: the literal keywords, judged by the end of
// the digest only, and the cut of a word that crosses E (with the separator
// before it). Returns the new w.
[[gnu::always_inline]] inline size_t EndWord(char* out, size_t w, size_t wb, size_t Ew) {
  const size_t len = w - wb;
  auto ends = [&](std::string_view s) {
    return len >= s.size() && std::memcmp(out + w - s.size(), s.data(), s.size()) == 0;
  };
  if (len >= 6 && out[w - 1] == 'l' && ends("null")) {
    if (!(len >= 9 && ends("is null")) && !(len >= 13 && ends("is not null")) && (ends("=null") || ends("= null"))) {
      out[w - 4] = '?';
      w -= 3;
    }
  } else if (len >= 6 && out[w - 1] == 'e') {
    if (ends("true")) {
      out[w - 4] = '?';
      w -= 3;
    } else if (len >= 7 && ends("false")) {
      out[w - 5] = '?';
      w -= 4;
    }
  }
  if (w > Ew) {
    while (w > wb) {
      if (!(Cls(out[--w]) & kCutKeep)) break;
    }
  }
  return w;
}

// ---------------------------------------------------------------------------
// Comments and tags.

// Consumes the block comment whose "/*" is at r: collects its body, takes its
// tags, and returns the position after "*/" and the whitespace after it.
size_t Scanner::Comment(size_t r, bool* ws_after) {
  const char* in = in_;
  const size_t body = r + 2;
  size_t close = std::string_view::npos;
  for (size_t pos = body; pos + 1 < bufend_;) {
    const void* star = std::memchr(in + pos, '*', bufend_ - 1 - pos);
    if (star == nullptr) break;
    const size_t s = static_cast<const char*>(star) - in;
    if (in[s + 1] == '/') {
      close = s;
      break;
    }
    pos = s + 1;
  }
  if (close == std::string_view::npos) {
    // Unterminated: everything after "/*" is the comment; no tags.
    if (collect_ && body < bufend_) AppendComment(in + body, bufend_ - body);
    if (ws_after != nullptr) *ws_after = false;
    return bufend_;
  }
  if (collect_ && close > body) AppendComment(in + body, close - body);
  if (close - body > 2 && nsep_ > 0) Tags(in + body, close - body);
  r = close + 2;
  const size_t after = r;
  while (r < bufend_ && IsWs(in[r])) ++r;
  if (ws_after != nullptr) *ws_after = r > after;
  return r;
}

void Scanner::AppendComment(const char* p, size_t n) {
  if (res_.comments.empty()) res_.comments = "/* ";
  res_.comments.append(p, n);
  if (res_.comments.back() != ' ') res_.comments += ' ';
}

// Tag text: lower-case letters, digits and '_' stay, upper-case letters are
// lowered, any other byte becomes one '_' (none at the start or after a
// '_'). The byte a rule looks back at is the previous byte's replacement,
// kept or not: the last byte kept is a '_' exactly when that replacement is
// (a byte not kept had '_' as its replacement and followed a '_').
struct TagNormalizing {
  size_t read = 0;     // bytes of the text done
  size_t written = 0;  // bytes written
  char prev = '_';     // the last byte's replacement; as if a '_' came first
};

// For each mask of eight bits, the byte shuffle that moves the bytes of the
// set bits to the front, in order.
struct CompactTable {
  uint64_t shuffle[256];
  constexpr CompactTable() : shuffle{} {
    for (int m = 0; m < 256; ++m) {
      uint64_t v = 0x8080808080808080ULL;  // 0x80: a zero byte
      int k = 0;
      for (int b = 0; b < 8; ++b) {
        if ((m >> b) & 1) {
          v = (v & ~(0xFFULL << (8 * k))) | (static_cast<uint64_t>(b) << (8 * k));
          ++k;
        }
      }
      shuffle[m] = v;
    }
  }
};
constexpr CompactTable kCompact;

// The whole blocks of sixteen bytes of s: every byte's replacement and
// whether it is kept are found for the block at once (the byte before each is
// the block shifted by one, with the last replacement of the block before in
// front), and the kept ones are moved together, eight at a time. Each half
// is stored as eight bytes at the write position, which never passes the
// bytes read: the stores stay inside the s.size() bytes at o.
__attribute__((target("ssse3,popcnt"))) void NormalizeTagBlocks(std::string_view s, char* o, TagNormalizing& st) {
  __m128i before_first = _mm_cvtsi32_si128(static_cast<uint8_t>(st.prev));
  size_t i = st.read, n = st.written;
  for (; i + 16 <= s.size(); i += 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
    const __m128i letter = LetterLanes(x);
    const __m128i tag = _mm_or_si128(letter, _mm_or_si128(DigitLanes(x), _mm_cmpeq_epi8(x, _mm_set1_epi8('_'))));
    const __m128i put =
        _mm_or_si128(_mm_and_si128(tag, LowerLetters(x, letter)), _mm_andnot_si128(tag, _mm_set1_epi8('_')));
    const __m128i before = _mm_or_si128(_mm_slli_si128(put, 1), before_first);
    const unsigned keep = (static_cast<unsigned>(_mm_movemask_epi8(tag)) |
                           ~static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(before, _mm_set1_epi8('_'))))) &
                          0xFFFF;
    const __m128i lo =
        _mm_shuffle_epi8(put, _mm_loadl_epi64(reinterpret_cast<const __m128i*>(&kCompact.shuffle[keep & 0xFF])));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(o + n), lo);
    n += static_cast<size_t>(__builtin_popcount(keep & 0xFF));
    const __m128i hi = _mm_shuffle_epi8(
        _mm_srli_si128(put, 8), _mm_loadl_epi64(reinterpret_cast<const __m128i*>(&kCompact.shuffle[keep >> 8])));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(o + n), hi);
    n += static_cast<size_t>(__builtin_popcount(keep >> 8));
    before_first = _mm_srli_si128(put, 15);
  }
  st.read = i;
  st.written = n;
  st.prev = static_cast<char>(_mm_cvtsi128_si32(before_first));
}

// Normalises s into o (room for s.size() bytes) and returns the size written;
// `blocks`: sixteen bytes at a time where they can be.
size_t NormalizeTagText(std::string_view s, char* o, bool blocks) {
  TagNormalizing st;
  if (blocks && s.size() >= 16) NormalizeTagBlocks(s, o, st);
  // Byte by byte without a branch on the byte: its replacement is always
  // stored at n, which never passes the bytes read, and kept by advancing n
  // only when the rule keeps it.
  size_t n = st.written;
  char prev = st.prev;
  for (char c : s.substr(st.read)) {
    const char m = kTables.tag[static_cast<uint8_t>(c)];
    const char put = m != 0 ? m : '_';
    o[n] = put;
    n += (m != 0) | (prev != '_');
    prev = put;
  }
  return n;
}

std::string_view TrimWs(std::string_view v) {
  while (!v.empty() && IsWs(v.front())) v.remove_prefix(1);
  while (!v.empty() && IsWs(v.back())) v.remove_suffix(1);
  return v;
}

// The first of the two bytes of `pair` in [from, end), or end; none when
// `count` is 0. Tag values run long (trace ids, URL paths) and the two bytes
// are mostly the same one, which the library finds a block at a time.
size_t FindEither(const char* p, size_t from, size_t end, const char pair[2], int count) {
  if (count == 0 || from >= end) return end;
  if (pair[0] == pair[1]) {
    const void* hit = std::memchr(p + from, pair[0], end - from);
    return hit == nullptr ? end : static_cast<size_t>(static_cast<const char*>(hit) - p);
  }
  while (from < end && p[from] != pair[0] && p[from] != pair[1]) ++from;
  return from;
}

void Scanner::Tags(const char* body, size_t n) {
  size_t end = n;
  if (IsWs(body[end - 1])) --end;
  size_t pos = 0;
  while (pos < end) {
    const size_t sep = FindEither(body, pos, end, sep_, nsep_);
    if (sep == end || sep == pos) return;
    size_t name = sep;
    while (name > pos && (Cls(body[name - 1]) & kTagName)) --name;
    if (name == sep) {
      pos = sep + 1;
      continue;
    }
    const bool bracketed = name > 0 && body[name - 1] == '[';
    if (sep + 1 < end && IsSep(body[sep + 1])) {
      pos = sep + 2;
      continue;
    }
    const size_t split = FindEither(body, sep + 1, end, split_, nsplit_);
    std::string_view value(body + sep + 1, split - sep - 1);
    if (bracketed && !value.empty() && value.back() == ']') value.remove_suffix(1);
    if (!value.empty()) {
      // The name and then the value are normalised into the list's text;
      // neither grows.
      const std::string_view raw_name(body + name, sep - name);
      char* const at = res_.tags.Room(raw_name.size() + value.size());
      const size_t name_size = NormalizeTagText(raw_name, at, tag_blocks_);
      if (name_size > 0 && internal::TagNameAllowed(std::string_view(at, name_size))) {
        value = TrimWs(value);
        while (value.size() >= 2 && value.front() == value.back() &&
               (value.front() == '"' || value.front() == '\'' || value.front() == '`')) {
          value = TrimWs(value.substr(1, value.size() - 2));
        }
        const size_t value_size = NormalizeTagText(value, at + name_size, tag_blocks_);
        if (value_size > 0) res_.tags.Add(name_size, value_size);
      }
    }
    pos = split + 1;
  }
}

// ---------------------------------------------------------------------------
// The main loop.

Scanner::End Scanner::ScanLoop() {
  Frame* f = &Top();
  const size_t E = f->E, Ew = f->Ew, wb = f->wbase, bufend = bufend_;
  // Reloaded after every call that may move the input aside or grow the text.
  char* out = out_;
  const char* in = in_;
  size_t r = r_, w = w_;
  End end = End::kLoop;
  // Runs one of the rules kept in their own functions, which work on r_ and w_.
  auto call = [&](End (Scanner::*rule)()) {
    r_ = r;
    w_ = w;
    const End e = (this->*rule)();
    r = r_;
    w = w_;
    in = in_;
    out = out_;
    return e;
  };

  while (r < E) {
    assert(in != out || w <= r);
    const char c = in[r];
    switch (kTables.act[static_cast<uint8_t>(c)]) {
      case kActWs:
      ws:
        if (w > wb && out[w - 1] != ' ') out[w++] = ' ';
        ++r;
        while (r < bufend && IsWs(in[r])) ++r;
        // Most often a word follows: go to it as the switch would, sparing
        // the jump through the table.
        if (r < E && kTables.act[static_cast<uint8_t>(in[r])] == kActLetter) goto word;
        continue;

      case kActSlash:
        if (Next(r + 1, E) == '*') {
          if (r + 2 == E) {
            end = End::kStop;
            goto done;
          }
          if (mysql_ && IsVersioned(r)) {
            out[w++] = '/';
            out[w++] = '*';
            out[w++] = '!';
            r += 3;
            f->versioned = true;
            continue;
          }
          bool ws_after = false;
          r = Comment(r, &ws_after);
          if (ws_after && w > wb && out[w - 1] != ' ') out[w++] = ' ';
          continue;
        }
        break;

      case kActStar:
        if (Next(r + 1, E) == '/') {
          out[w++] = '*';
          out[w++] = '/';
          r += 2;
          f->versioned = false;
          continue;
        }
        break;

      case kActHash: {
        if (!mysql_) break;
        const size_t next = LineCommentEnd(r + 1);
        if (next == std::string_view::npos) {
          end = End::kStop;
          goto done;
        }
        r = next;
        continue;
      }

      case kActMinus:
        if (Next(r + 1, E) == '-') {
          if (r + 2 >= E) {
            end = End::kStop;
            goto done;
          }
          if (IsWs(in[r + 2])) {
            const size_t next = LineCommentEnd(r + 2);
            if (next == std::string_view::npos) {
              end = End::kStop;
              goto done;
            }
            r = next;
            continue;
          }
        }
        [[fallthrough]];
      case kActPlus:
      case kActDot:
      case kActDigit: {
        if (plain_numbers_ && c != '+' && c != '-' && c != '.') {
          // Most numbers are a run of digits ended by a byte that is neither
          // '.', 'e', 'E' nor a word byte: NumberEnd would take just the run.
          size_t q = r + 1;
          while (q < bufend && IsDigit(in[q])) ++q;
          const char t = q < bufend ? in[q] : '\0';
          if (t != '.' && t != 'e' && t != 'E' && !IsWordByte(t)) {
            if (w < Ew) out[w++] = '?';
            r = q;
            if (r < E && IsWs(in[r])) goto ws;
            continue;
          }
        }
        const size_t ne = NumberEnd(r, w, wb);
        if (ne != 0) {
          if (c == '+' || c == '-') {
            if (w > wb) {
              const char last = out[w - 1];
              if (last == '?' || last == '_' || (Cls(last) & kLower) ||
                  (last == ' ' && w - 1 > wb && out[w - 2] == '?')) {
                out[w++] = c;
              }
            }
          }
          if (w < Ew) out[w++] = '?';
          r = ne;
          continue;
        }
        if (c == '.') {
          if (f->versioned) break;
          if (w > wb && out[w - 1] == ' ') {
            out[w - 1] = '.';
          } else {
            out[w++] = '.';
          }
          ++r;
          while (r < bufend && IsWs(in[r])) ++r;
          // A qualified name goes on with a word.
          if (r < E && kTables.act[static_cast<uint8_t>(in[r])] == kActLetter) goto word;
          continue;
        }
        if (c == '+' || c == '-') break;
        goto word;
      }

      case kActSQuote:
        out[w++] = '?';
        r = SkipString(r, '\'', Alt('\'')).end;
        continue;

      case kActDQuote:
        if (!mysql_) break;
        out[w++] = '?';
        r = SkipString(r, '"', '\'').end;
        continue;

      case kActBackQuote:
        if (!mysql_) break;
        call(&Scanner::QuotedName);
        continue;

      case kActBX:
        if (Next(r + 1, E) == '\'') {
          out[w++] = '?';
          r = SkipString(r + 1, '\'', 0).end;
          continue;
        }
        goto word;

      case kActN:
        if (mysql_ && Next(r + 1, E) == '\'') {
          out[w++] = '?';
          r = SkipString(r + 1, '\'', '"').end;
          continue;
        }
        goto word;

      case kActUnderscore:
        if (mysql_ && r + 2 < E) {
          // _charset'...': the character-set name goes with the string.
          size_t p = r + 1;
          while (p < E && (Cls(in[p]) & kAlnum)) ++p;
          if (p > r + 1) {
            while (p < E && IsWs(in[p])) ++p;
            if (p < E && (in[p] == '\'' || in[p] == '"')) {
              out[w++] = '?';
              r = SkipString(p, in[p], in[p] == '\'' ? '"' : '\'').end;
              continue;
            }
          }
        }
        break;

      case kActLetter:
        goto word;

      case kActSemi: {
        const End e = call(&Scanner::Semicolon);
        if (e != End::kNone) return e;
        continue;
      }

      case kActBangColon:
        if (Next(r + 1, E) != '=') break;
        [[fallthrough]];
      case kActCmp:
        out[w++] = c;
        ++r;
        if (w - wb >= 2 && out[w - 2] == ' ') {
          out[w - 2] = c;
          --w;
        }
        while (r < bufend && IsWs(in[r])) ++r;
        continue;

      case kActOpen: {
        const End e = call(&Scanner::Open);
        if (e != End::kNone) return e;
        f = &Top();
        continue;
      }

      case kActClose:
        out[w++] = ')';
        ++r;
        if (w - wb >= 2 && out[w - 2] == ' ') {
          out[w - 2] = ')';
          --w;
        }
        if ((f->kind == Frame::kSubquery || f->kind == Frame::kInSubquery) && f->depth == 0) {
          --w;  // the ')' that ends a nested scan is not part of its digest
          f->ended_on_paren = true;
          end = End::kParen;
          goto done;
        }
        --f->depth;
        w_ = w;
        Collapse();
        w = w_;
        continue;

      default:
        break;
    }
    // Any other byte is written unchanged; after a comma whitespace mostly
    // follows.
    out[w++] = c;
    ++r;
    if (c == ',' && r < E && IsWs(in[r])) goto ws;
    continue;

  word:
    // Most words are plain names: not after '(' (which may start a
    // subquery) nor after '_' (which may start a digit run), and ending in a
    // byte that is no digit. Their digest is the name lowered, and the rest
    // of Word's rules apply to the end of it as they stand.
    if (plain_names_ && !(w > wb && out[w - 1] == '(') && !(r > f->rbase && in[r - 1] == '_') && BlockRoom(r, w)) {
      // A run that ends in a digit may start a digit run in the name: a
      // digit run can start inside a name only through a digit (see Word).
      if (NameRun run; FindNameRun(in, r, bufend, &run) && !run.digit_after) {
        const size_t word_w = w;
        PutLoweredName(in, r, run, out, w);
        w = EndWord(out, w + (run.end - r), wb, Ew);
        r = run.end;
        if (f->strip.active != 0 && !f->versioned) {
          r_ = r;
          w_ = w;
          if (const End e = TrackColumns(word_w); e != End::kNone) return e;
          r = r_;
          w = w_;
          in = in_;
          out = out_;
        } else {
          // Most often whitespace follows, and then the next word: words
          // that follow as a phrase go by in blocks. The space is written
          // as it stands only after a byte that is no space (the word
          // before it may have been cut).
          while (r + 16 <= bufend && in[r] == ' ' && (Cls(in[r + 1]) & kLetter) && w > wb && out[w - 1] != ' ' &&
                 BlockRoom(r, w)) {
            __m128i lowered;
            const size_t k = PhraseLength(in, r, &lowered);
            if (k == 0 || r + k > E || w + k > Ew) break;
            StorePrefix(out + w, lowered, k);
            r += k;
            w += k;
          }
        }
        if (r < E && IsWs(in[r])) goto ws;
        continue;
      }
    }
    if (const End e = call(&Scanner::Word); e != End::kNone) return e;
  }

done:
  r_ = r;
  w_ = w;
  return end;
}

// A word at r: protected names, digit runs, lower-casing; then literal
// keywords, the cut at E, subqueries and column-strip tracking.
Scanner::End Scanner::Word() {
  Frame& f = Top();
  const char* in = in_;
  char* const out = out_;
  const size_t bufend = bufend_, wb = f.wbase;
  size_t r = r_, w = w_;
  const size_t word_r = r, word_w = w;

  // "(select" starts a subquery whose scan reads this word again (all of it,
  // when a longer word was cut back to "select" at E), so the input moves
  // aside before this word is written over it.
  const bool after_open = w > wb && out[w - 1] == '(';
  if (after_open && in == out && bufend - r >= 6 && EqualsFold(in + r, 6, "select")) {
    Separate();
    in = in_;
  }

  char prev = r > f.rbase ? in[r - 1] : 0;
  if (settings_.protect_all) {
    do {
      const char b = in[r++];
      out[w++] = Lower(b);
      prev = b;
    } while (r < bufend && (Cls(in[r]) & (kWord | kDollar)));
  } else if (settings_.protect != nullptr) {
    const size_t m = PrefixMatchLength(*settings_.protect, in + r, bufend - r);
    for (size_t i = 0; i < m; ++i) {
      const char b = in[r++];
      out[w++] = Lower(b);
      prev = b;
    }
  }

  // By default a hexadecimal letter right after '_' that leads, through more
  // hexadecimal letters, to a digit starts a digit run (tbl_a3f9c2).
  auto hex_run_after_underscore = [&] {
    return !nohex_ && r < bufend && (Cls(in[r]) & kHexLetter) && HexLettersThenDigit(in, r, bufend);
  };
  if (prev == '_' && hex_run_after_underscore()) r = DigitRun(r, bufend, w, wb);
  while (r < bufend) {
    // Eight bytes at a time while that cannot write over input not read yet:
    // in place with w at r (the bytes after the letters are written back
    // unchanged), or with at least eight bytes between w and r.
    char c;
    if (r + 8 <= bufend && (w == r || (w < r && r - w >= 8))) {
      uint64_t lowered;
      const unsigned n = LetterRun8(in + r, &lowered);
      std::memcpy(out + w, &lowered, 8);
      w += n;
      r += n;
      if (n == 8) continue;
      // The byte that ended the run is in[r], left as it was in `lowered`:
      // taking it from there spares reading back the bytes just stored.
      c = static_cast<char>(std::endian::native == std::endian::little ? lowered >> (8 * n) : lowered >> (56 - 8 * n));
    } else {
      c = in[r];
    }
    const char m = kTables.word[static_cast<uint8_t>(c)];
    if (m != 0) {  // letters (lowered) and '$'
      out[w++] = m;
      ++r;
      continue;
    }
    if (IsDigit(c)) {
      r = DigitRun(r, bufend, w, wb);
    } else if (c == '_') {
      out[w++] = '_';
      ++r;
      if (hex_run_after_underscore()) r = DigitRun(r, bufend, w, wb);
    } else {
      break;
    }
  }

  w = EndWord(out, w, wb, f.Ew);

  if (after_open && w == word_w + 6 && std::memcmp(out + word_w, "select", 6) == 0) {
    PushFrame(Frame::kSubquery, word_w, word_r);
    return End::kPush;
  }

  r_ = r;
  w_ = w;
  if (f.strip.active != 0 && !f.versioned) return TrackColumns(word_w);
  return End::kNone;
}

// Column-strip tracking after a word written from word_w to w.
Scanner::End Scanner::TrackColumns(size_t word_w) {
  Frame& f = Top();
  ColumnStrip& st = f.strip;
  const std::string_view word = w_ > word_w ? std::string_view(out_ + word_w, w_ - word_w) : std::string_view();
  const int64_t start = static_cast<int64_t>(word_w), after = static_cast<int64_t>(w_);

  if ((st.active & kBitSelect) && st.p_sel != 0 && st.from == kUnset) {
    if (st.p_sel == kUnset) {
      if (word == "select") {
        st.p_sel = after;
        st.select_depth = f.depth;
        st.is_select = true;
        st.active &= ~(kBitInsert | kBitUpdate);
      } else if (word == "explain") {
        st.active &= ~(kBitInsert | kBitUpdate);
        st.explain = true;
      } else if (!st.explain) {
        st.active &= ~kBitSelect;
      }
    } else if (word == "from" && f.depth == st.select_depth) {
      if (start - st.p_sel < 12) {
        st.p_sel = 0;
      } else {
        st.from = start;
      }
    }
  }

  if ((st.active & kBitUpdate) && st.p_upd != 0 && st.where == kUnset) {
    if (st.p_upd == kUnset) {
      if (word == "update") {
        st.p_upd = after;
        st.is_update = true;
        st.active &= ~(kBitSelect | kBitInsert);
      } else {
        st.active &= ~kBitUpdate;
      }
    } else if (!st.set_seen) {
      if (word == "set" && f.depth == 0) {
        st.p_upd = after;
        st.set_seen = true;
      }
    } else if (word == "where" && f.depth == 0) {
      if (start - st.p_upd < 12) {
        st.p_upd = 0;
      } else {
        st.where = start;
      }
    }
  }

  if (st.active & kBitInsert) {
    if (st.p_ins == kUnset) {
      if (word == "insert" || word == "replace") {
        st.p_ins = after;
        st.active &= ~(kBitSelect | kBitUpdate);
      } else {
        st.active &= ~kBitInsert;
      }
    } else if (word == "set") {
      if (InsertExpressionFound()) {
        static constexpr std::string_view kColumns = " <columns>";
        if (w_ + kColumns.size() <= f.bufw) {
          EnsureWritable(w_ + kColumns.size());
          std::memcpy(out_ + w_, kColumns.data(), kColumns.size());
          w_ += kColumns.size();
        }
        return End::kStop;
      }
      st.active &= ~kBitInsert;
    }
  }
  return End::kNone;
}

// The statement text the INSERT expression is searched in: the digest so far
// followed by the input not yet read, up to E.
bool Scanner::InsertExpressionFound() {
  const RE2* re = settings_.strip[internal::kStripInsert].get();
  if (re == nullptr) return false;
  const Frame& f = Top();
  std::string& t = s_.text;
  t.assign(out_ + f.wbase, w_ - f.wbase);
  if (r_ < f.E) t.append(in_ + r_, f.E - r_);
  return RE2::PartialMatch(t, *re);
}

// End-of-statement column stripping, at ';' (x is its position) and when a
// scan finishes (x is E).
void Scanner::EndOfStatement(size_t x, bool ended_on_paren) {
  Frame& f = Top();
  ColumnStrip& st = f.strip;
  if (strip_bits_ == 0) return;
  auto found = [&](int verb) {
    const RE2* re = settings_.strip[verb].get();
    return re != nullptr && RE2::PartialMatch(re2::StringPiece(out_ + f.wbase, w_ - f.wbase), *re);
  };
  auto replace = [&](int64_t a, int64_t b) {
    static constexpr std::string_view kColumns = " <columns> ";
    const size_t from = static_cast<size_t>(a), to = static_cast<size_t>(b);
    std::memmove(out_ + from + kColumns.size(), out_ + to, w_ - to);
    std::memcpy(out_ + from, kColumns.data(), kColumns.size());
    w_ -= to - from - kColumns.size();
  };
  const int64_t w = static_cast<int64_t>(w_);
  if (st.p_sel > 0 && st.from > 0 && st.p_sel < st.from && st.from <= w && found(internal::kStripSelect)) {
    replace(st.p_sel, st.from);
  } else if (st.p_upd > 0 && st.where > 0 && st.p_upd < st.where && st.where <= w && found(internal::kStripUpdate)) {
    replace(st.p_upd, st.where);
  } else if ((st.is_select || st.is_update) && !ended_on_paren) {
    const int64_t p = st.is_select ? st.p_sel : st.p_upd;
    if (p > 0 && p <= w && found(st.is_select ? internal::kStripSelect : internal::kStripUpdate)) {
      const int64_t room = static_cast<int64_t>(x - f.rbase) - (p - static_cast<int64_t>(f.wbase));
      if (room < 10) {
        w_ = static_cast<size_t>(p);
      } else {
        static constexpr std::string_view kColumns = " <columns>";
        EnsureWritable(static_cast<size_t>(p) + kColumns.size());
        std::memcpy(out_ + p, kColumns.data(), kColumns.size());
        w_ = static_cast<size_t>(p) + kColumns.size();
      }
    }
  }
  st.ResetPositions();
}

// A statement separator at r: the rest of the buffer is a statement of its own.
Scanner::End Scanner::Semicolon() {
  EndOfStatement(r_, false);
  out_[w_++] = ';';
  ++r_;
  if (r_ >= bufend_ || (r_ + 1 == bufend_ && IsWs(in_[r_]))) return End::kNone;
  if (IsWs(in_[r_])) {
    out_[w_++] = ' ';
    ++r_;
  }
  PushFrame(Frame::kStatement, w_, r_);
  return End::kPush;
}

// A back-quoted name at r.
Scanner::End Scanner::QuotedName() {
  const Frame& f = Top();
  const char* in = in_;
  char* const out = out_;
  const size_t p = r_;
  size_t w = w_;
  // Most back-quoted names hold only letters, '_' and '$' and are not
  // followed by another back-quoted part: the digest is the text lowered,
  // quotes included, or the opening quote alone when it crosses E.
  if (plain_names_ && BlockRoom(p, w)) {
    NameRun run;
    if (FindNameRun(in, p + 1, bufend_, &run) && in[run.end] == '`') {
      const size_t e = run.end;
      size_t j = e + 1;
      while (j < bufend_ && IsWs(in[j])) ++j;
      if (j == bufend_ || in[j] != '`') {
        const size_t n = e - p - 1;
        out[w] = '`';
        PutLoweredName(in, p + 1, run, out, w + 1);
        out[w + n + 1] = '`';
        w = w + n + 2 > f.Ew ? w + 1 : w + n + 2;
        r_ = e + 1;
        w_ = w;
        return End::kNone;
      }
    }
  }
  const Quoted q = SkipString(p, '`', 0);
  const size_t inner_end = q.closed ? q.end - 1 : q.end;
  out[w++] = '`';
  size_t keep = w;
  size_t i = p + 1;
  char prev = '`';
  auto copy_lower = [&](size_t to) {
    while (i < to) {
      prev = in[i++];
      out[w++] = Lower(prev);
    }
  };
  if (settings_.protect_all) {
    copy_lower(q.end);
    r_ = q.end;
    w_ = w;
    return End::kNone;
  }
  if (settings_.protect != nullptr) {
    const size_t m = PrefixMatchLength(*settings_.protect, in + i, inner_end - i);
    if (m > 0) {
      copy_lower(i + m);
      keep = w;
      if (i == inner_end) {
        copy_lower(q.end);
        r_ = q.end;
        w_ = w;
        return End::kNone;
      }
    }
  }
  while (i < q.end) {
    const char c = in[i];
    const uint16_t k = Cls(c);
    if ((k & kDigit) || ((k & kHexLetter) && !nohex_ && prev == '_' && HexLettersThenDigit(in, i, q.end))) {
      i = DigitRun(i, q.end, w, f.wbase);
      prev = '0';
      continue;
    }
    out[w++] = (k & kUpper) ? static_cast<char>(c | 0x20) : c;
    prev = c;
    ++i;
  }
  if (w > f.Ew) w = keep;
  r_ = q.end;
  w_ = w;
  return End::kNone;
}

// After a '(' at r: INSERT column stripping, IN lists, VALUES lists, or an
// ordinary group.
Scanner::End Scanner::Open() {
  Frame& f = Top();
  out_[w_++] = '(';
  ++r_;
  ColumnStrip& st = f.strip;
  if ((st.active & kBitInsert) && st.p_ins > 0) {
    if (InsertExpressionFound()) {
      if (f.Ew >= w_ + 4) {
        EnsureWritable(w_ + 4);
        std::memcpy(out_ + w_, "...)", 4);
        w_ += 4;
      }
      insert_stop_ = true;
      return End::kInsertStop;
    }
    st.active &= ~kBitInsert;
  }
  s_.opens.push_back(w_);

  const size_t n = w_ - f.wbase;
  const char* d = out_ + w_;
  auto ends = [&](std::string_view s) { return n >= s.size() && std::memcmp(d - s.size(), s.data(), s.size()) == 0; };
  auto word_at = [&](size_t back) { return IsWordByte(d[-static_cast<ptrdiff_t>(back)]); };
  if ((n >= 5 && ends("in(") && !word_at(4)) || (n >= 6 && ends("in (") && !word_at(5))) return InList();
  if ((n >= 7 && ends("value(") && !word_at(7)) || (n >= 8 && ends("values(") && !word_at(8)) ||
      (n >= 8 && ends("value (") && !word_at(8)) || (n >= 9 && ends("values (") && !word_at(9)) ||
      (n >= 7 && ends("field(")) || (n >= 8 && ends("field ("))) {
    Values();
    return End::kNone;
  }
  while (r_ < bufend_ && IsWs(in_[r_])) ++r_;
  ++f.depth;
  return End::kNone;
}

// The items of an IN list, after its '('.
Scanner::End Scanner::InList() {
  const Frame& f = Top();
  char* const out = out_;
  const size_t E = f.E;
  size_t r = r_, w = w_;
  bool value = false;
  while (r < E) {
    const char c = in_[r];
    const uint16_t k = Cls(c);
    if (k & kWs) {
      ++r;
      continue;
    }
    if (c == '/' && Next(r + 1, E) == '*') {
      // As in the main loop: a comment whose body would start at E ends the
      // scan, body and tags unread.
      if (r + 2 == E) break;
      r = Comment(r, nullptr);
      continue;
    }
    if (k & kLetter) {
      size_t q = r;
      while (q < bufend_ && IsWordByte(in_[q])) ++q;
      if (!value && EqualsFold(in_ + r, q - r, "select")) {
        PushFrame(Frame::kInSubquery, w, r);
        return End::kPush;
      }
      if (EqualsFold(in_ + r, q - r, "null")) {
        r = q;
        value = true;
        continue;
      }
      const size_t ws = w;
      while (r < q) out[w++] = Lower(in_[r++]);
      // The list-word rule: cut at the first digit or at a trailing run of
      // hexadecimal-looking bytes, marking the cut with '_'.
      const size_t len = w - ws;
      size_t b = len, h = len;
      for (size_t i = 0; i < len; ++i) {
        if (IsDigit(out[ws + i])) {
          b = i;
          break;
        }
      }
      for (size_t i = len; i-- > 0;) {
        const char x = out[ws + i];
        if (Cls(x) & kHex) {
          h = i;
        } else if (x != '_') {
          break;
        }
      }
      if (h == 0 && len > 3) {
        w = ws;
      } else {
        size_t cut = len;
        if (b == len) {
          if (h > 0 && len - h >= 4) cut = h;
        } else {
          cut = (h > 0 && h < b) ? h : b;
        }
        if (cut < len) {
          w = ws + cut;
          if (out[w - 1] != '_') out[w++] = '_';
        }
        if (w > ws && out[w - 1] == '_') out[w - 1] = '?';
      }
      // A word read on past E that does not fit goes; the list around it
      // stays, as for a word the rule above drops.
      if (w > f.Ew) w = ws;
      while (r < E && IsWs(in_[r])) ++r;
      if (Next(r, E) == ',') {
        out[w++] = ',';
        ++r;
      }
      continue;
    }
    const size_t ne = NumberEnd(r, w, f.wbase);
    if (ne != 0) {
      r = ne;
      value = true;
      continue;
    }
    if (c == '\'' || c == '"') {
      r = SkipString(r, c, Alt(c)).end;
      value = true;
      continue;
    }
    if (c == ',' || c == '?') {
      ++r;
      value = true;
      continue;
    }
    if (c == '`' && mysql_) {
      r_ = r;
      w_ = w;
      QuotedName();
      r = r_;
      w = w_;
      value = true;
      continue;
    }
    if (c == '%' || c == '*' || c == '+' || c == '-' || c == '/' || c == '<' || c == '=' || c == '>') {
      out[w++] = c;
      ++r;
      value = true;
      continue;
    }
    break;
  }
  if (value && w < f.Ew && out[w - 1] == '(') out[w++] = '?';
  r_ = r;
  w_ = w;
  if (Next(r_, E) == ')') {
    ++r_;
    Put(')');
    Collapse();
  }
  return End::kNone;
}

// The rows of a VALUES (or FIELD) list, after its '(': all become one "(?)".
void Scanner::Values() {
  const Frame& f = Top();
  const char* in = in_;
  char* const out = out_;
  const size_t E = f.E;
  size_t r = r_;
  int64_t depth = 1;
  bool content = false, comma = false;
  while (r < E) {
    const char c = in[r];
    if (c == '\'' || c == '"') {
      r = SkipString(r, c, Alt(c)).end;
      content = true;
      continue;
    }
    if (c == '(') {
      ++depth;
      comma = false;
    } else if (c == ')') {
      if (depth == 0) break;
      --depth;
    } else if (c == ',') {
      comma = depth == 0;
    } else if (c == '/') {
      if (Next(r + 1, E) == '*' && r + 2 < E) {
        r = Comment(r, nullptr);
        continue;
      }
    } else if (depth > 0) {
      if (!IsWs(c)) content = true;
    } else if ((Cls(c) & kStopper) || (c == '!' && Next(r + 1, E) == '=')) {
      break;
    }
    ++r;
  }
  const bool space = r < E && IsWs(in[r - 1]);
  r_ = r;
  if (w_ < f.Ew) {
    if (content) out[w_++] = '?';
    if (w_ < f.Ew) {
      out[w_++] = ')';
      Collapse();
      if (comma && r_ < E) out[w_++] = ',';
    }
  }
  if (space) out[w_++] = ' ';
}

// Group collapse after a written ')': a group that repeats exactly the text
// written just before it, separator included, is dropped.
void Scanner::Collapse() {
  Frame& f = Top();
  std::vector<size_t>& opens = s_.opens;
  std::vector<size_t>& closes = s_.closes;
  const size_t wb = f.wbase;
  size_t w = w_;
  const ptrdiff_t nc = static_cast<ptrdiff_t>(closes.size() - f.cbase);
  const ptrdiff_t d = static_cast<ptrdiff_t>(opens.size() - f.obase) - nc;
  for (ptrdiff_t k = nc - 1; k >= std::max<ptrdiff_t>(0, -d); --k) {
    const size_t e = closes[f.cbase + k];
    if (2 * (e - wb) < w - wb) {
      // With sorted ends every earlier one fails this test as well.
      if (f.closes_sorted) break;
      continue;
    }
    const size_t s = opens[f.obase + k + d];
    if (e > wb && e < s && e + 1 < w && std::memcmp(out_ + e, out_ + 2 * e - w, w - e) == 0) {
      w = e;
      opens.resize(f.obase + k + d);
      closes.resize(f.cbase + k);
    }
  }
  if (closes.size() > f.cbase && w < closes.back()) f.closes_sorted = false;
  closes.push_back(w);
  w_ = w;
}

// The result is built where the caller keeps it.
Result Scan(std::string& text, uint32_t options, std::string_view delimiters, Scanner::Mode mode) {
  Result res;
  Scanner(text, options, delimiters, mode, res).Run();
  return res;
}

}  // namespace

Result Digest(std::string& text, uint32_t options, std::string_view delimiters) {
  return Scan(text, options, delimiters, Scanner::Mode::kFast);
}

std::string_view GetVerb(std::string_view d) {
  size_t i = 0;
  for (;;) {
    while (i < d.size() && (IsWs(d[i]) || d[i] == '(')) ++i;
    if (d.substr(i, 3) != "/*!") break;
    const size_t close = d.find("*/", i + 3);
    if (close == std::string_view::npos) return {};
    i = close + 2;
  }
  const size_t start = i;
  if (i < d.size() && (Cls(d[i]) & kLower)) {
    ++i;
    while (i < d.size() && ((Cls(d[i]) & kLower) || d[i] == '_')) ++i;
  }
  if (i < d.size() && static_cast<uint8_t>(d[i]) > '~') return {};
  return d.substr(start, i - start);
}

namespace internal {

Result DigestWithSeparateOutput(std::string& text, uint32_t options, std::string_view delimiters) {
  return Scan(text, options, delimiters, Scanner::Mode::kSeparateOutput);
}

Result DigestByteByByte(std::string& text, uint32_t options, std::string_view delimiters) {
  return Scan(text, options, delimiters, Scanner::Mode::kByteByByte);
}

}  // namespace internal
}  // namespace tq::digest

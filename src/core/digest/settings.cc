/*
 * Holds the process-wide digest settings in two places with different rules for sharing. Lengths,
 * stop words, delimiters and expressions sit in a plain structure that setters change without a
 * lock, so those calls must not overlap with digests reading it. Tag names sit in two sets behind
 * a reader-writer lock, with an atomic flag that lets a lookup skip the lock when both are empty.
 * Expressions are compiled when they are set, so a bad one is reported to the caller there.
 */
#include "core/digest/settings.h"

#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <unordered_set>

#include "core/digest/settings_internal.h"

namespace tq::digest {
namespace {

// Built on first use and never deleted, so the reference stays valid even while static objects are
// destroyed at exit.
internal::Settings& MutableSettings() {
  static internal::Settings* s = [] {
    auto* v = new internal::Settings;
    v->max_length = kDefaultMaxDigestLength;
    return v;
  }();
  return *s;
}

struct TagLists {
  std::shared_mutex mu;
  std::unordered_set<std::string> deny;
  std::unordered_set<std::string> allow;
  // Whether either set holds a name. Read without the lock, so that a digest
  // with no lists configured (the usual case) takes no lock per tag: with
  // both sets empty every name passes.
  std::atomic<bool> any{false};
};

TagLists& Lists() {
  static TagLists* l = new TagLists;
  return *l;
}

// The set must be one of the two in Lists(), since that is the lock taken here.
void ReplaceSet(std::unordered_set<std::string>& set, const std::vector<std::string>& names) {
  TagLists& l = Lists();
  std::unique_lock lock(l.mu);
  set.clear();
  for (const std::string& n : names) {
    // An empty name let into the allow set would make it non-empty and so block every other tag.
    if (!n.empty()) set.insert(n);
  }
  // Computed from both sets while the lock is held: clearing the deny set leaves the flag true if
  // the allow set still has names.
  l.any.store(!l.allow.empty() || !l.deny.empty(), std::memory_order_release);
}

// RE2 with the program's reading of an expression: Perl-like syntax,
// leftmost-first, no logging of compile errors.
Result<std::unique_ptr<RE2>> Compile(std::string_view expression) {
  RE2::Options opts;
  opts.set_log_errors(false);
  auto re = std::make_unique<RE2>(expression, opts);
  if (!re->ok()) return Error::New(ErrorCode::kInvalid, "error parsing regexp: " + re->error());
  return re;
}

}  // namespace

namespace internal {

// Gives the live object, not a snapshot, so later setter calls show through the reference.
const Settings& CurrentSettings() { return MutableSettings(); }

bool TagNameAllowed(std::string_view name) {
  TagLists& l = Lists();
  if (!l.any.load(std::memory_order_acquire)) return true;
  // The sets look up by std::string; building the key first keeps its allocation outside the lock.
  const std::string key(name);
  std::shared_lock lock(l.mu);
  // A non-empty allow set decides alone: a name in both sets passes.
  if (!l.allow.empty()) return l.allow.contains(key);
  return !l.deny.contains(key);
}

}  // namespace internal

void SetMaxDigestLength(int n) {
  MutableSettings().max_length = (n < 1 || n > kMaxMaxDigestLength) ? kMaxMaxDigestLength : n;
}

int MaxDigestLength() { return MutableSettings().max_length; }

void SetStopwords(std::vector<std::string> words) { MutableSettings().stopwords = std::move(words); }

void SetTagDelimiters(const delimitersType& delimiters) { MutableSettings().delimiters = delimiters; }

void SetDenylistedTags(const std::vector<std::string>& names) { ReplaceSet(Lists().deny, names); }

void SetAllowlistedTags(const std::vector<std::string>& names) { ReplaceSet(Lists().allow, names); }

Error SetColumnStripRegexp(std::string_view expression, const std::vector<std::string>& verbs) {
  static const std::vector<std::string> kAll = {"insert", "select", "update"};
  internal::Settings& s = MutableSettings();
  for (const std::string& verb : verbs.empty() ? kAll : verbs) {
    int i;
    if (verb == "insert") {
      i = internal::kStripInsert;
    } else if (verb == "select") {
      i = internal::kStripSelect;
    } else if (verb == "update") {
      i = internal::kStripUpdate;
    } else {
      return Error::New(ErrorCode::kInvalid, "unsupported verb: " + verb);
    }
    // Clearing before compiling means a failed expression leaves this verb with none rather than
    // its previous one. With "a" for {"insert", "delete"}, insert gets the expression, then the
    // call fails at "delete" and select and update are untouched.
    s.strip[i].reset();
    if (expression.empty()) continue;
    Result<std::unique_ptr<RE2>> re = Compile(expression);
    if (!re.ok()) return re.error();
    s.strip[i] = std::move(*re);
  }
  return Error();
}

Error SetPreserveLiteralRegexp(std::string_view expression) {
  internal::Settings& s = MutableSettings();
  // The old expression goes first on every path, so the keep-all flag and a compiled expression
  // are never both set, and a compile error leaves neither.
  s.protect.reset();
  if (expression == "*") {
    s.protect_all = true;
    return Error();
  }
  s.protect_all = false;
  if (expression.empty()) return Error();
  Result<std::unique_ptr<RE2>> re = Compile(expression);
  if (!re.ok()) return re.error();
  s.protect = std::move(*re);
  return Error();
}

void ResetSettings() {
  internal::Settings& s = MutableSettings();
  s.max_length = kDefaultMaxDigestLength;
  s.stopwords.clear();
  s.delimiters = delimitersType();
  s.protect.reset();
  s.protect_all = false;
  for (auto& re : s.strip) re.reset();
  // Going through the setters takes the lock and refreshes the flag, which is false once both sets
  // are empty.
  SetDenylistedTags({});
  SetAllowlistedTags({});
}

}  // namespace tq::digest

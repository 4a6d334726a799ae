#include "agents/tq-vitess-metrics/queryevent.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <mutex>
#include <nlohmann/json.hpp>

#include "core/digest/mysql/mysql.h"
#include "core/digest/query_id.h"

namespace tq::vitess {

namespace {

constexpr std::string_view kPlaceholder = ":vtg";
// The number of a placeholder too large to be parsed: it has no value.
constexpr uint64_t kNoValue = UINT64_MAX;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

void vitessQueryEvent::Clear() {
  id = 0;
  for (std::string* s : {&database, &origin, &user, &verb, &text, &digest, &connectionId, &action, &errorCode}) {
    s->clear();
  }
  tags.reset();
  rowsAffected = rowsExamined = 0;
  duration = lockTime = {};
  timestamp = {};
  digestTrunc = false;
  valuesRedacted = false;
}

namespace {

// Whether `value` (quotes and a trailing blank allowed) is only the size the
// server writes in place of a string or a list: digits, then " bytes" or
// " items".
bool SizeOnly(std::string_view value) {
  if (value.ends_with(' ')) value.remove_suffix(1);
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
  const size_t digits = std::find_if_not(value.begin(), value.end(), IsDigit) - value.begin();
  const std::string_view rest = value.substr(digits);
  return digits > 0 && (rest == " bytes" || rest == " items");
}

// A string type of the kind the server gives the size it writes in place of a
// value.
bool SizeType(std::string_view type) { return type == "VARBINARY" || type == "VARCHAR"; }

// The end of the quoted text that starts at `at` (after its closing quote),
// backslash escapes skipped; npos when it is not closed.
size_t QuotedEnd(std::string_view s, size_t at) {
  for (size_t i = at + 1; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == '"') {
      return i + 1;
    }
  }
  return std::string_view::npos;
}

}  // namespace

void SampleBuilder::AddValue(std::string_view name, std::string_view type, std::string_view text, bool sizeOnly,
                             size_t rendered) {
  if (name.size() <= 3 || !name.starts_with("vtg")) return;
  uint64_t n = 0;
  const std::string_view digits = name.substr(3);
  const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc() || ptr != digits.data() + digits.size()) return;
  values_.push_back({n, values_.size(), text, rendered, sizeOnly || (SizeType(type) && SizeOnly(text))});
}

// Releases 11 to 19: "name:type:T value:\"v\"" entries one blank apart, the
// fields of an entry one or two blanks apart; a list is "type:TUPLE
// values:{type:T value:\"v\"} values:{...}". False when the text is not in
// that form.
bool SampleBuilder::ProtoValues(std::string_view entries) {
  size_t i = 0;
  const auto skipBlanks = [&] {
    while (i < entries.size() && entries[i] == ' ') ++i;
  };
  // An identifier and its ':' at i; empty when there is none.
  const auto key = [&](size_t at) {
    size_t j = at;
    while (j < entries.size() && (std::isalnum(static_cast<unsigned char>(entries[j])) || entries[j] == '_')) ++j;
    return j > at && j < entries.size() && entries[j] == ':' ? entries.substr(at, j - at) : std::string_view();
  };
  // An entry's name is any bytes up to its ':' ("#maxLimit", which a
  // vttablet adds to every SELECT); empty when there is none.
  const auto entryName = [&](size_t at) {
    size_t j = at;
    while (j < entries.size() && entries[j] != ':' && entries[j] != ' ') ++j;
    return j > at && j < entries.size() && entries[j] == ':' ? entries.substr(at, j - at) : std::string_view();
  };
  while (true) {
    skipBlanks();
    if (i >= entries.size()) return true;
    const std::string_view name = entryName(i);
    if (name.empty()) return false;
    i += name.size() + 1;
    std::string_view type, value;
    size_t listStart = std::string_view::npos, listEnd = 0;
    // The fields of this entry, until an identifier that is not a field name.
    while (true) {
      skipBlanks();
      const std::string_view field = key(i);
      if (field != "type" && field != "value" && field != "values") break;
      i += field.size() + 1;
      size_t end = i;
      if (i < entries.size() && entries[i] == '"') {
        end = QuotedEnd(entries, i);
      } else if (i < entries.size() && entries[i] == '{') {
        int depth = 0;
        for (end = i; end < entries.size(); ++end) {
          if (entries[end] == '"') {
            end = QuotedEnd(entries, end);
            if (end == std::string_view::npos) break;
            --end;
          } else if (entries[end] == '{') {
            ++depth;
          } else if (entries[end] == '}' && --depth == 0) {
            ++end;
            break;
          }
        }
        if (depth != 0) end = std::string_view::npos;
      } else {
        while (end < entries.size() && entries[end] != ' ') ++end;
      }
      if (end == std::string_view::npos || end > entries.size()) return false;
      const std::string_view v = entries.substr(i, end - i);
      if (field == "type") type = v;
      if (field == "value") value = v;
      if (field == "values") {
        if (listStart == std::string_view::npos) listStart = i;
        listEnd = end;
      }
      i = end;
    }
    if (listStart != std::string_view::npos) {
      // A whole list: its values in parentheses.
      std::string list = "(";
      for (std::string_view rest = entries.substr(listStart, listEnd - listStart);;) {
        const size_t v = rest.find("value:");
        if (v == std::string_view::npos || v + 6 >= rest.size()) break;
        const size_t end = rest[v + 6] == '"' ? QuotedEnd(rest, v + 6) : rest.find_first_of(" }", v + 6);
        if (end == std::string_view::npos) break;
        if (list.size() > 1) list += ", ";
        list.append(rest.substr(v + 6, end - v - 6));
        rest.remove_prefix(end);
      }
      list += ')';
      rendered_.push_back(std::move(list));
      AddValue(name, type, {}, false, rendered_.size() - 1);
    } else if (!value.empty()) {
      AddValue(name, type, value, false);
    }
  }
}

// Release 20 on, and the JSON query log: {"vtg1": {"type": "INT64", "value":
// 5}, ...}. False when the text is not a JSON object.
bool SampleBuilder::JsonValues(std::string_view binds) {
  const nlohmann::json doc = nlohmann::json::parse(binds, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return false;
  for (const auto& [name, bv] : doc.items()) {
    if (!bv.is_object()) continue;
    const auto value = bv.find("value");
    const auto type = bv.find("type");
    if (value == bv.end() || (!value->is_number() && !value->is_string())) continue;
    const std::string typeName = type != bv.end() && type->is_string() ? type->get<std::string>() : "";
    const bool sizeOnly = typeName == "TUPLE" || (value->is_string() && SizeOnly(value->get<std::string>()));
    rendered_.push_back(value->dump());
    AddValue(name, {}, {}, sizeOnly, rendered_.size() - 1);
  }
  return true;
}

// The bind values by placeholder number, in the form of the server's
// release; false when the text is in none.
bool SampleBuilder::BindValues(std::string_view binds) {
  values_.clear();
  rendered_.clear();
  bool ok = false;
  if (binds.starts_with("map[") && binds.ends_with(" ]") && binds.size() >= 6) {
    // Release 10: entries two blanks apart; the value is everything after the
    // third ':' of an entry.
    ok = true;
    std::string_view entries = binds.substr(4, binds.size() - 6);
    for (;;) {
      const size_t sep = entries.find("  ");
      const std::string_view entry = entries.substr(0, sep);
      size_t colons[3];
      size_t at = 0;
      int found = 0;
      for (; found < 3; ++found) {
        const size_t c = entry.find(':', at);
        if (c == std::string_view::npos) break;
        colons[found] = c;
        at = c + 1;
      }
      if (found == 3) {
        const std::string_view type = entry.substr(colons[1] + 1, colons[2] - colons[1] - 1);
        AddValue(entry.substr(0, colons[0]), type.substr(0, type.find(' ')), entry.substr(colons[2] + 1), false);
      }
      if (sep == std::string_view::npos) break;
      entries.remove_prefix(sep + 2);
    }
  } else if (binds.starts_with("map[") && binds.ends_with("]")) {
    ok = ProtoValues(binds.substr(4, binds.size() - 5));
  } else if (binds.starts_with("{")) {
    ok = JsonValues(binds);
  }
  if (!ok) {
    values_.clear();
    return false;
  }
  // Values made here point into rendered_, now that it no longer grows.
  for (Value& v : values_) {
    if (v.rendered != kNotRendered) v.text = rendered_[v.rendered];
  }
  // Of two entries of one number the last one counts: it sorts after.
  std::sort(values_.begin(), values_.end(), [](const Value& a, const Value& b) {
    return a.number != b.number ? a.number < b.number : a.order < b.order;
  });
  return true;
}

// The digest of `sql` (whose digest input is in input_), its verb and tags.
void SampleBuilder::Digest(std::string_view sql, SampleAndDigest& out) {
  if (const auto it = digested_.find(sql); it != digested_.end()) {
    out.digest.assign(it->second.digest);
    out.id = it->second.id;
    out.verb.assign(it->second.verb);
    out.tags = it->second.tags;
    return;
  }
  digest::Result d = mysql::Digest(input_);
  out.digest.assign(d.digest);
  out.id = digest::QueryID(out.digest);
  out.verb.assign(d.verb);
  out.tags = d.tags.empty() ? nullptr : std::make_shared<const std::vector<digest::Tag>>(d.tags.Owned());
  if (sql.size() > kCachedSqlBytes) return;
  size_t bytes = sql.size() + out.digest.size() + out.verb.size();
  if (out.tags) {
    for (const digest::Tag& t : *out.tags) bytes += t.Name.size() + t.Value.size();
  }
  if (digested_.size() >= kCachedStatements || digestedBytes_ + bytes > kCachedBytes) {
    digested_.clear();
    digestedBytes_ = 0;
  }
  digested_.emplace(std::string(sql), Digested{out.digest, out.verb, out.id, out.tags});
  digestedBytes_ += bytes;
}

void SampleBuilder::Build(std::string_view sql, std::string_view bindVariables, SampleAndDigest& out) {
  pieces_.clear();
  numbers_.clear();
  input_.clear();
  size_t start = 0;
  size_t from = 0;
  for (;;) {
    const size_t at = sql.find(kPlaceholder, from);
    if (at == std::string_view::npos) break;
    size_t end = at + kPlaceholder.size();
    if (end >= sql.size() || !IsDigit(sql[end])) {
      from = end;  // ":vtg" not followed by a number is part of the text
      continue;
    }
    const size_t digits = end;
    while (end < sql.size() && IsDigit(sql[end])) ++end;
    uint64_t n = 0;
    const auto [ptr, ec] = std::from_chars(sql.data() + digits, sql.data() + end, n);
    pieces_.push_back(sql.substr(start, at - start));
    numbers_.push_back(ec == std::errc() && n != kNoValue ? n : kNoValue);
    input_.append(sql.substr(start, at - start));
    input_ += '?';
    start = from = end;
  }
  pieces_.push_back(sql.substr(start));
  input_.append(sql.substr(start));

  Digest(sql, out);
  out.complete = true;
  out.redacted = false;

  out.sample.assign(sql);
  if (numbers_.empty()) return;
  if (!BindValues(bindVariables)) {
    out.complete = false;
    return;
  }
  out.sample.assign(pieces_[0]);
  for (size_t i = 0; i < numbers_.size(); ++i) {
    const auto it = std::upper_bound(values_.begin(), values_.end(), numbers_[i],
                                     [](uint64_t n, const Value& v) { return n < v.number; });
    if (numbers_[i] == kNoValue || it == values_.begin() || std::prev(it)->number != numbers_[i]) {
      out.sample.assign(sql);
      out.complete = false;
      return;
    }
    if (std::prev(it)->redacted) {
      out.sample.clear();
      out.complete = false;
      out.redacted = true;
      return;
    }
    // One long value at many placeholders would make the sample grow with the
    // square of the line's length: past the limit the SQL stands as it is.
    if (out.sample.size() + std::prev(it)->text.size() + pieces_[i + 1].size() > kMaxSampleBytes) {
      out.sample.assign(sql);
      out.complete = false;
      return;
    }
    out.sample += std::prev(it)->text;
    out.sample += pieces_[i + 1];
  }
}

SampleAndDigest buildSampleAndDigest(std::string_view sql, std::string_view bindVariables) {
  SampleAndDigest out;
  SampleBuilder().Build(sql, bindVariables, out);
  return out;
}

// The pool's free events and shared-pointer blocks; kept alive by the pool
// and by every event out of it.
struct EventPool::State {
  std::mutex mu;
  std::vector<vitessQueryEvent*> events;
  std::vector<void*> blocks;  // each of `blockSize` bytes
  size_t blockSize = 0;

  ~State() {
    for (vitessQueryEvent* e : events) delete e;
    for (void* b : blocks) ::operator delete(b);
  }

  void Put(vitessQueryEvent* e) {
    size_t bytes = 0;
    for (const std::string* s : {&e->origin, &e->user, &e->verb, &e->text, &e->digest, &e->errorCode}) {
      bytes += s->capacity();
    }
    if (bytes <= kPooledBytes) {
      e->Clear();
      std::lock_guard lock(mu);
      if (events.size() < kPooledEvents) {
        events.push_back(e);
        return;
      }
    }
    delete e;
  }
};

namespace {

// Hands the event back to its pool when its last reference goes.
struct Recycle {
  std::shared_ptr<EventPool::State> pool;
  void operator()(vitessQueryEvent* e) const { pool->Put(e); }
};

// Allocates the shared pointer's block from the pool's free blocks.
template <class T>
struct BlockAllocator {
  using value_type = T;
  explicit BlockAllocator(std::shared_ptr<EventPool::State> p) : pool(std::move(p)) {}
  template <class U>
  BlockAllocator(const BlockAllocator<U>& other) : pool(other.pool) {}

  T* allocate(size_t n) {
    if (n == 1) {
      std::lock_guard lock(pool->mu);
      if (pool->blockSize == sizeof(T) && !pool->blocks.empty()) {
        void* b = pool->blocks.back();
        pool->blocks.pop_back();
        return static_cast<T*>(b);
      }
    }
    return static_cast<T*>(::operator new(n * sizeof(T)));
  }
  void deallocate(T* p, size_t n) {
    if (n == 1) {
      std::lock_guard lock(pool->mu);
      if ((pool->blockSize == 0 || pool->blockSize == sizeof(T)) && pool->blocks.size() < EventPool::kPooledEvents) {
        pool->blockSize = sizeof(T);
        pool->blocks.push_back(p);
        return;
      }
    }
    ::operator delete(p);
  }
  template <class U>
  bool operator==(const BlockAllocator<U>& other) const {
    return pool == other.pool;
  }

  std::shared_ptr<EventPool::State> pool;
};

}  // namespace

EventPool::EventPool() : state_(std::make_shared<State>()) {
  state_->events.reserve(kPooledEvents);
  state_->blocks.reserve(kPooledEvents);
}

std::shared_ptr<vitessQueryEvent> EventPool::Get() {
  vitessQueryEvent* e = nullptr;
  {
    std::lock_guard lock(state_->mu);
    if (!state_->events.empty()) {
      e = state_->events.back();
      state_->events.pop_back();
    }
  }
  if (e == nullptr) e = new vitessQueryEvent();
  return std::shared_ptr<vitessQueryEvent>(e, Recycle{state_}, BlockAllocator<vitessQueryEvent>(state_));
}

size_t EventPool::Idle() const {
  std::lock_guard lock(state_->mu);
  return state_->events.size();
}

}  // namespace tq::vitess

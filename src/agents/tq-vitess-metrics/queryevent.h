// One executed statement of the Vitess query log, and the rebuilding of a
// readable sample text from its normalised SQL and bind variables.
//
// `vitessQueryEvent` is what the query-log decoders make of an "Execute"
// line: the identifier and digest of the statement, its sample text, user,
// origin, duration, end time, rows affected and error code. Fields the query
// log does not carry stay empty or 0. Once built it is only read, from any
// task, through the `query::QueryEvent` interface.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "agents/proto/query/query_event.h"
#include "core/digest/tag.h"

namespace tq::vitess {

// The comment tags of a statement, shared by every event of it; null: none.
using SharedTags = std::shared_ptr<const std::vector<digest::Tag>>;

// Why a sample has no text: the server logged the size of a string or list
// ("13 bytes", "3 items") where the value belongs, as it does unless asked
// for whole values.
inline constexpr std::string_view kRedactedValues = "bind-values-redacted";

struct vitessQueryEvent final : query::QueryEvent {
  uint64_t id = 0;
  std::string database;  // never filled
  std::string origin;
  std::string user;
  std::string verb;
  std::string text;
  std::string digest;
  std::string connectionId;  // never filled
  std::string action;        // never filled: Action() answers "query"
  std::string errorCode;     // "", "VT_UNSUPPORTED" or "VT_UNKNOWN"
  SharedTags tags;
  uint64_t rowsAffected = 0;
  uint64_t rowsExamined = 0;  // never filled
  tq::Duration duration{};
  tq::Duration lockTime{};  // never filled
  tq::Time timestamp{};
  bool digestTrunc = false;
  // Set when the text was left out because the server logged a size in
  // place of a value (kRedactedValues).
  bool valuesRedacted = false;

  // Back to a new event's values; the strings keep their storage.
  void Clear();

  std::string_view Action() const override { return action.empty() ? std::string_view("query") : action; }
  uint64_t AffectedRows() const override { return rowsAffected; }
  std::string_view ApplicationName() const override { return {}; }
  bool BadIndexFlag() const override { return false; }
  std::string_view ConnectionId() const override { return connectionId; }
  std::string_view Database() const override { return database; }
  std::string_view Digest() const override { return digest; }
  bool DigestIsTruncated() const override { return digestTrunc; }
  tq::Duration Duration() const override { return duration; }
  std::string_view Error() const override { return errorCode; }
  uint64_t ExaminedRows() const override { return rowsExamined; }
  bool IsBlacklisted() const override { return false; }
  bool IsCursorOp() const override { return false; }
  tq::Duration LockTime() const override { return lockTime; }
  bool NoIndexFlag() const override { return false; }
  std::string_view Origin() const override { return origin; }
  uint64_t QueryID() const override { return id; }
  uint64_t SentRows() const override { return 0; }
  bool SlowQueryFlag() const override { return duration > std::chrono::nanoseconds(999999999); }
  std::span<const digest::Tag> Tags() const override {
    return tags ? std::span<const digest::Tag>(*tags) : std::span<const digest::Tag>();
  }
  std::string_view Text() const override { return text; }
  std::string_view TextEmptyReason() const override { return valuesRedacted ? kRedactedValues : std::string_view(); }
  bool TextIsEmpty() const override { return text.empty(); }
  tq::Time Timestamp() const override { return timestamp; }
  std::string_view User() const override { return user; }
  std::string_view Verb() const override { return verb; }
  uint32_t Warnings() const override { return 0; }
};

struct SampleAndDigest {
  std::string sample;  // the SQL with each ":vtgN" replaced by its bind value, or the SQL as it is
  std::string digest;
  uint64_t id = 0;  // the digest's query identifier (digest::QueryID)
  std::string verb;
  bool complete = true;  // false: a placeholder had no value, `sample` is the SQL as it is
  // A placeholder's value was only its size: `sample` is empty, not complete.
  bool redacted = false;
  SharedTags tags;
};

// Splits `sql` at ":vtg" followed by a number (the placeholders of a
// normalised statement), digests the statement with each placeholder as "?"
// (mysql::Digest, the process-wide options), and rebuilds the sample text
// from the values in `bindVariables`, in the form of the server's release:
// - "map[vtg1:type:INT64 value:\"5\"  ... ]" (release 10; the value of an
//   entry is its text after the third ':', quotes included);
// - "map[vtg1:type:INT64 value:\"5\" vtg2:type:VARCHAR value:\"x\"]"
//   (releases 11 to 19: one blank between entries, one or two between the
//   fields of one; the value field as written, quotes included; a list's
//   values in parentheses);
// - {"vtg1": {"type": "INT64", "value": 5}} (release 20 on, and the JSON
//   query log): numbers as written, texts as JSON strings.
// Of two entries of one name the last counts. Without placeholders the sample
// is the SQL itself, complete. A placeholder without a value (missing entry,
// bind variables in no known form, a number too large to have one) leaves the
// SQL as the sample, not complete; so does a sample that would be longer than
// kMaxSampleBytes. A value that is only the size of a string or a list
// ("13 bytes", "3 items", which the server writes unless asked for whole
// values) is never taken for the value: the sample is then empty, not
// complete, and `redacted`.
inline constexpr size_t kMaxSampleBytes = 1 << 20;
SampleAndDigest buildSampleAndDigest(std::string_view sql, std::string_view bindVariables);

// The same, into `out`, whose strings keep their storage. The builder keeps
// its scratch space and the digests of recent statements: a server logs the
// same normalised SQL for every execution of a query, so most lines skip the
// digest scan. The digest settings are fixed at start-up, so a remembered
// digest stays right. One builder per task.
class SampleBuilder {
 public:
  // What is remembered: at most this many statements of at most
  // kCachedSqlBytes each, and this many bytes in all; when full, the builder
  // starts afresh.
  static constexpr size_t kCachedStatements = 2048;
  static constexpr size_t kCachedSqlBytes = 2048;
  static constexpr size_t kCachedBytes = 2 << 20;

  void Build(std::string_view sql, std::string_view bindVariables, SampleAndDigest& out);

 private:
  struct Digested {
    std::string digest, verb;
    uint64_t id;
    SharedTags tags;
  };
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  };
  void Digest(std::string_view sql, SampleAndDigest& out);
  bool BindValues(std::string_view binds);

  std::vector<std::string_view> pieces_;  // of the SQL, between placeholders
  std::vector<uint64_t> numbers_;         // of the placeholders; kNoValue: too large to have a value
  static constexpr size_t kNotRendered = SIZE_MAX;
  struct Value {
    uint64_t number;
    size_t order;  // in the bind variables
    std::string_view text;
    size_t rendered;  // the text's index in rendered_, or kNotRendered
    bool redacted;    // the text is a size, not the value
  };
  // One entry of the bind variables: its name, type and value text (or the
  // index of its text in rendered_).
  void AddValue(std::string_view name, std::string_view type, std::string_view text, bool sizeOnly,
                size_t rendered = kNotRendered);
  bool ProtoValues(std::string_view entries);
  bool JsonValues(std::string_view binds);
  std::vector<Value> values_;                                                  // by number, then order
  std::vector<std::string> rendered_;                                          // value texts made here (JSON form)
  std::string input_;                                                          // the digest input: placeholders as "?"
  std::unordered_map<std::string, Digested, Hash, std::equal_to<>> digested_;  // by SQL
  size_t digestedBytes_ = 0;
};

// Query events for reuse, so that a warmed-up pipeline allocates nothing per
// line: `Get` hands out a cleared event, whose strings keep the storage of
// its earlier use, in a shared pointer whose block is recycled too. The event
// comes back when its last reference goes, from any task. At most
// `kPooledEvents` wait; an event whose strings grew beyond `kPooledBytes` is
// freed instead. Events may outlive the pool.
class EventPool {
 public:
  static constexpr size_t kPooledEvents = 4096;
  static constexpr size_t kPooledBytes = 16 << 10;

  EventPool();
  std::shared_ptr<vitessQueryEvent> Get();
  // Events waiting for reuse.
  size_t Idle() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace tq::vitess

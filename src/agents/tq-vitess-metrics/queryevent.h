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
  std::string_view TextEmptyReason() const override { return {}; }
  bool TextIsEmpty() const override { return text.empty(); }
  tq::Time Timestamp() const override { return timestamp; }
  std::string_view User() const override { return user; }
  std::string_view Verb() const override { return verb; }
  uint32_t Warnings() const override { return 0; }
};

struct SampleAndDigest {
  std::string sample;  // the SQL with each ":vtgN" replaced by its bind value, or the SQL as it is
  std::string digest;
  std::string verb;
  bool complete = true;  // false: a placeholder had no value, `sample` is the SQL as it is
  SharedTags tags;
};

// Splits `sql` at ":vtg" followed by a number (the placeholders of a
// normalised statement), digests the statement with each placeholder as "?"
// (mysql::Digest, the process-wide options), and rebuilds the sample text
// from the values in `bindVariables` ("map[vtg1:type:INT64 value:\"5\"  ...
// ]": the value of an entry is its text after the third ':', quotes
// included; of two entries of one name the last counts). Without
// placeholders the sample is the SQL itself, complete. A placeholder without
// a value (missing entry, bind variables not in that form, a number too large
// to have one) leaves the SQL as the sample, not complete; so does a sample
// that would be longer than kMaxSampleBytes.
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
  struct Value {
    uint64_t number;
    size_t order;  // in the bind variables
    std::string_view text;
  };
  std::vector<Value> values_;  // by number, then order
  std::string input_;  // the digest input: placeholders as "?"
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

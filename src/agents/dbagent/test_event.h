// A query event with plain fields, for the query metrics' tests and
// benchmark.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "agents/proto/query/query_event.h"
#include "core/digest/tag.h"

namespace tq::dbagent {

// Most getters hand back the matching field unchanged, so a test builds an event by assigning
// members. Strings and tags come out as views into this object: they hold only while the event
// lives and the field behind them is not modified. ApplicationName, ConnectionId and
// TextEmptyReason have no field behind them and return empty views.
struct TestEvent final : query::QueryEvent {
  std::string action = "query";
  // Every event starts with the same id, so a test that tells events apart by QueryID must assign
  // it.
  uint64_t id = 1;
  tq::Duration duration{};
  tq::Duration lockTime{};
  std::string database;
  std::string user;
  std::string origin;
  std::string verb;
  std::string error;
  std::vector<digest::Tag> tags;
  uint64_t affectedRows = 0, examinedRows = 0, sentRows = 0;
  uint32_t warnings = 0;
  bool blacklisted = false, cursorOp = false, truncated = false;
  bool slow = false, badIndex = false, noIndex = false;
  // Serves Text, Digest and TextIsEmpty at once; a digest that differs from the text cannot be set
  // up.
  std::string text = "select 1";
  tq::Time timestamp{};

  std::string_view Action() const override { return action; }
  uint64_t AffectedRows() const override { return affectedRows; }
  std::string_view ApplicationName() const override { return {}; }
  bool BadIndexFlag() const override { return badIndex; }
  std::string_view ConnectionId() const override { return {}; }
  std::string_view Database() const override { return database; }
  std::string_view Digest() const override { return text; }
  bool DigestIsTruncated() const override { return truncated; }
  tq::Duration Duration() const override { return duration; }
  std::string_view Error() const override { return error; }
  uint64_t ExaminedRows() const override { return examinedRows; }
  bool IsBlacklisted() const override { return blacklisted; }
  bool IsCursorOp() const override { return cursorOp; }
  tq::Duration LockTime() const override { return lockTime; }
  bool NoIndexFlag() const override { return noIndex; }
  std::string_view Origin() const override { return origin; }
  uint64_t QueryID() const override { return id; }
  uint64_t SentRows() const override { return sentRows; }
  bool SlowQueryFlag() const override { return slow; }
  // The span points into the vector's buffer, so growing tags can leave an earlier result
  // dangling.
  std::span<const digest::Tag> Tags() const override { return tags; }
  std::string_view Text() const override { return text; }
  // Derived from text: the default "select 1" gives false, a cleared text gives true.
  bool TextIsEmpty() const override { return text.empty(); }
  std::string_view TextEmptyReason() const override { return {}; }
  tq::Time Timestamp() const override { return timestamp; }
  std::string_view User() const override { return user; }
  std::string_view Verb() const override { return verb; }
  uint32_t Warnings() const override { return warnings; }
};

}  // namespace tq::dbagent

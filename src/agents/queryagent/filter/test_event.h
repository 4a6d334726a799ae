// An event with plain fields for the filter tests.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "agents/queryagent/filter/filter.h"

namespace tq::filter {

// Test failures show verdicts by name.
inline void PrintTo(Result r, std::ostream* os) { *os << r.String(); }

// A test sets the fields it cares about and passes the event on; the accessors return the current
// values. The defaults describe a query without error or warnings.
struct TestEvent : Event {
  std::string action = "query";
  std::string database;
  // Zero unless set, which LongRunningFilter marks UNIMPORTANT for thresholds of zero or more.
  tq::Duration duration{};
  std::string error;
  bool cursor_op = false;
  std::string origin;
  // Independent of text: changing the text leaves the identifier as it is.
  uint64_t id = 1;
  std::vector<digest::Tag> tags;
  std::string text = "select 1";
  tq::Time timestamp{};
  std::string user;
  uint32_t warnings = 0;

  // The string accessors return views into the fields, so a result must not be kept past a change
  // or the event's end.
  std::string_view Action() const override { return action; }
  std::string_view Database() const override { return database; }
  tq::Duration Duration() const override { return duration; }
  std::string_view Error() const override { return error; }
  bool IsCursorOp() const override { return cursor_op; }
  std::string_view Origin() const override { return origin; }
  uint64_t QueryID() const override { return id; }
  std::span<const digest::Tag> Tags() const override { return tags; }
  std::string_view Text() const override { return text; }
  bool TextIsEmpty() const override { return text.empty(); }
  tq::Time Timestamp() const override { return timestamp; }
  std::string_view User() const override { return user; }
  uint32_t Warnings() const override { return warnings; }
};

}  // namespace tq::filter

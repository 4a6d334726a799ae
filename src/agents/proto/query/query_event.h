// One executed statement, as the query statistics read it.
//
// `QueryEvent` is the whole read-only event interface: the part the sample
// filters read (filter::Event) and the rest that the per-second metrics and
// the sample capture read. A source of events (the query-log decoder)
// implements it; texts are borrowed from the event and live as long as it.
// Events are shared read-only between tasks once handed on
// (`std::shared_ptr<const QueryEvent>`).
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "agents/queryagent/filter/filter.h"
#include "base/chan.h"

namespace tq::query {

class QueryEvent : public filter::Event {
 public:
  virtual uint64_t AffectedRows() const = 0;
  virtual std::string_view ApplicationName() const = 0;
  virtual bool BadIndexFlag() const = 0;
  virtual std::string_view ConnectionId() const = 0;
  virtual std::string_view Digest() const = 0;
  virtual bool DigestIsTruncated() const = 0;
  virtual uint64_t ExaminedRows() const = 0;
  virtual bool IsBlacklisted() const = 0;
  virtual tq::Duration LockTime() const = 0;
  virtual bool NoIndexFlag() const = 0;
  virtual uint64_t SentRows() const = 0;
  // One second or longer.
  virtual bool SlowQueryFlag() const = 0;
  virtual std::string_view TextEmptyReason() const = 0;
  virtual std::string_view Verb() const = 0;
};

using EventRef = std::shared_ptr<const QueryEvent>;
// Events travel between tasks in batches, in order: a busy query log brings
// hundreds of thousands a second, and a hand-over per event would cost two
// task switches each.
using EventBatch = std::vector<EventRef>;
using EventQueue = Chan<EventBatch>;

}  // namespace tq::query

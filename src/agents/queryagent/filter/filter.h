// The sample filters: whether one query execution becomes a sample.
//
// A chain of small filters looks at each event in turn. Each filter sees the
// event and the verdict so far (`filter::Result`, a byte of flags) and returns
// a new verdict; the chain stops as soon as a verdict says DROP. The sample
// capture builds the chain once and runs every event through it.
//
// A chain and its filters belong to one task and are not locked.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/duration.h"
#include "core/digest/tag.h"

namespace tq::filter {

// The verdict of the filters: a set of flags.
class Result {
 public:
  static constexpr uint8_t kDrop = 0x01;
  static constexpr uint8_t kSample = 0x02;
  static constexpr uint8_t kImportant = 0x04;
  static constexpr uint8_t kAudit = 0x08;  // counts only together with kImportant
  static constexpr uint8_t kRateLimited = 0x10;
  static constexpr uint8_t kUnimportant = 0x20;  // counts only without kImportant

  constexpr Result() = default;
  constexpr explicit Result(uint8_t bits) : bits_(bits) {}

  constexpr uint8_t Bits() const { return bits_; }
  constexpr Result With(uint8_t bits) const { return Result(static_cast<uint8_t>(bits_ | bits)); }
  constexpr Result Without(uint8_t bits) const { return Result(static_cast<uint8_t>(bits_ & ~bits)); }

  constexpr bool Drop() const { return bits_ & kDrop; }
  constexpr bool Sample() const { return bits_ & kSample; }
  constexpr bool Important() const { return bits_ & kImportant; }
  constexpr bool Audit() const { return (bits_ & (kAudit | kImportant)) == (kAudit | kImportant); }
  constexpr bool RateLimited() const { return bits_ & kRateLimited; }
  constexpr bool Unimportant() const { return (bits_ & (kUnimportant | kImportant)) == kUnimportant; }

  // "[PASSTHROUGH]" for no flags, otherwise the names that apply in the order
  // DROP, SAMPLE, IMPORTANT, UNIMPORTANT, AUDIT, RATELIMITED, joined with '|'
  // and bracketed: 0x06 is "[SAMPLE|IMPORTANT]".
  std::string String() const;

  friend constexpr bool operator==(Result, Result) = default;

 private:
  uint8_t bits_ = 0;
};

// What a filter may ask of one query execution: the part of the query event
// interface the filters read. Texts are borrowed from the event.
class Event {
 public:
  virtual ~Event() = default;
  virtual std::string_view Action() const = 0;  // "query", "execute", ...
  virtual std::string_view Database() const = 0;
  virtual tq::Duration Duration() const = 0;
  virtual std::string_view Error() const = 0;  // empty when the execution succeeded
  virtual bool IsCursorOp() const = 0;
  virtual std::string_view Origin() const = 0;
  virtual uint64_t QueryID() const = 0;
  virtual std::span<const digest::Tag> Tags() const = 0;
  virtual std::string_view Text() const = 0;
  virtual bool TextIsEmpty() const = 0;
  virtual tq::Time Timestamp() const = 0;
  virtual std::string_view User() const = 0;
  virtual uint32_t Warnings() const = 0;
};

class Filter {
 public:
  virtual ~Filter() = default;
  // The new verdict for `event`, given the verdict so far. `now` is the
  // wall-clock time at which the chain runs.
  virtual Result Check(tq::Time now, const Event& event, Result result) = 0;
};

// Returns the verdict unchanged; stands in for a filter that is switched off.
class DummyFilter final : public Filter {
 public:
  Result Check(tq::Time, const Event&, Result result) override { return result; }
};

class FilterChain {
 public:
  void Add(std::unique_ptr<Filter> filter) { filters_.push_back(std::move(filter)); }
  size_t Size() const { return filters_.size(); }

  // Starts from no flags and passes the verdict through each filter in
  // order; a verdict with DROP set is returned at once.
  Result Check(tq::Time now, const Event& event);

 private:
  std::vector<std::unique_ptr<Filter>> filters_;
};

}  // namespace tq::filter

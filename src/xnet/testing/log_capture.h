// Captures the process log for the life of the object (tests only).
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "log/log.h"

namespace tq::xnet::testing {

// Swaps the process-wide log sink and level for its own while it lives, and hands out what was
// written meanwhile. The logger owns the sink, so the sink and the capture share the line buffer
// through a shared_ptr and neither depends on the other's lifetime. The level is put back at the
// end, but the sink is reset to null, so captures should not overlap.
class LogCapture {
 public:
  explicit LogCapture(int level = log::DEBUG) : lines_(std::make_shared<Lines>()) {
    previous_level_ = log::GetLevel();
    log::SetLevel(level);
    log::SetSink(std::make_unique<Sink>(lines_));
  }
  ~LogCapture() {
    log::SetSink(nullptr);
    log::SetLevel(previous_level_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Returns a copy made under the lock, so callers can loop over it while other threads go on
  // logging.
  std::vector<std::string> lines() const {
    std::lock_guard<std::mutex> lock(lines_->mu);
    return lines_->v;
  }
  // The first line that holds `needle`, or empty.
  std::string Find(std::string_view needle) const {
    for (const std::string& l : lines()) {
      if (l.find(needle) != std::string::npos) return l;
    }
    return "";
  }
  // The whole log as one text.
  std::string text() const {
    // Lines are joined as they were written, with no separator added.
    std::string out;
    for (const std::string& l : lines()) out += l;
    return out;
  }

 private:
  struct Lines {
    std::mutex mu;
    std::vector<std::string> v;
  };
  class Sink final : public log::Sink {
   public:
    explicit Sink(std::shared_ptr<Lines> l) : l_(std::move(l)) {}
    Error Write(std::string_view line) override {
      std::lock_guard<std::mutex> lock(l_->mu);
      l_->v.emplace_back(line);
      return Error();
    }

   private:
    std::shared_ptr<Lines> l_;
  };

  std::shared_ptr<Lines> lines_;
  int previous_level_;
};

}  // namespace tq::xnet::testing

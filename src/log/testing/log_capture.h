// Captures the process log for the life of the object (tests only). The lines
// may come from any task.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "log/log.h"

namespace tq::log::testing {

class LogCapture {
 public:
  explicit LogCapture(int level = DEBUG) : lines_(std::make_shared<Lines>()) {
    previous_level_ = GetLevel();
    SetLevel(level);
    SetSink(std::make_unique<CaptureSink>(lines_));
  }
  ~LogCapture() {
    SetSink(nullptr);
    SetLevel(previous_level_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() const {
    std::lock_guard<std::mutex> lock(lines_->mu);
    return lines_->v;
  }
  // The lines that hold `needle`.
  std::vector<std::string> Grep(std::string_view needle) const {
    std::vector<std::string> out;
    for (const std::string& l : lines()) {
      if (l.find(needle) != std::string::npos) out.push_back(l);
    }
    return out;
  }
  // The first line that holds `needle`, or empty.
  std::string Find(std::string_view needle) const {
    std::vector<std::string> all = Grep(needle);
    return all.empty() ? "" : all.front();
  }
  // The whole log as one text.
  std::string text() const {
    std::string out;
    for (const std::string& l : lines()) out += l;
    return out;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(lines_->mu);
    lines_->v.clear();
  }

 private:
  struct Lines {
    std::mutex mu;
    std::vector<std::string> v;
  };
  class CaptureSink final : public Sink {
   public:
    explicit CaptureSink(std::shared_ptr<Lines> l) : l_(std::move(l)) {}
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

}  // namespace tq::log::testing

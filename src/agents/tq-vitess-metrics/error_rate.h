// The memory of the rate derivation: per category name, the list of recent
// per-second rates last seen, so that a category is reported once per change
// of its list. One per poller, shared by all of its rate variables (keyed by
// the category alone). One task.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"

namespace tq::vitess {

class ErrorRate {
 public:
  // True when `category` is remembered and `list` (a JSON array) has the same
  // length and equal numbers. An element of `list` that is not a number is an
  // error.
  Result<bool> equal(const nlohmann::json& list, std::string_view category) const;

  bool Has(std::string_view category) const { return rates_.find(std::string(category)) != rates_.end(); }
  void Store(std::string_view category, std::vector<double> list) { rates_[std::string(category)] = std::move(list); }
  // The remembered list; nullptr when the category is not remembered.
  const std::vector<double>* Get(std::string_view category) const;

 private:
  std::unordered_map<std::string, std::vector<double>> rates_;
};

}  // namespace tq::vitess

#include "agents/tq-vitess-metrics/error_rate.h"

#include "base/gofmt.h"

namespace tq::vitess {

Result<bool> ErrorRate::equal(const nlohmann::json& list, std::string_view category) const {
  if (!list.is_array()) return Error::New(Sprintf("rates of %q are not a list", category));
  for (size_t i = 0; i < list.size(); ++i) {
    if (!list[i].is_number()) return Error::New(Sprintf("rate %d of %q is not a number", i, category));
  }
  const std::vector<double>* old = Get(category);
  if (old == nullptr || old->size() != list.size()) return false;
  for (size_t i = 0; i < list.size(); ++i) {
    if (list[i].get<double>() != (*old)[i]) return false;
  }
  return true;
}

const std::vector<double>* ErrorRate::Get(std::string_view category) const {
  auto it = rates_.find(std::string(category));
  return it == rates_.end() ? nullptr : &it->second;
}

}  // namespace tq::vitess

// The query-tag name lists (options tag-denylist, also filled by
// tag-blacklist, and tag-allowlist) as start-up leaves them for the query-tag
// processing. Written once at start-up, before any task reads them.
#pragma once

#include <string>
#include <unordered_set>
#include <vector>

namespace tq::dbagent {

struct TagLists {
  std::unordered_set<std::string> deny;
  std::unordered_set<std::string> allow;
};

const TagLists& QueryTagLists();
void SetQueryTagLists(const std::vector<std::string>& deny, const std::vector<std::string>& allow);

}  // namespace tq::dbagent

// Path helpers for options that name places under the agents' run directory.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace tq::common {

// The shortest path equal to `path` by lexical processing: doubled '/'
// collapsed, "." elements removed, ".." removing the element before it (and
// dropped at the root), no trailing '/'. An empty result is ".".
std::string CleanPath(std::string_view path);

// The non-empty elements joined with '/', then cleaned; "" when all are empty.
std::string JoinPath(std::initializer_list<std::string_view> elems);

// For each entry holding `part`: the text before its first occurrence,
// `replacement` and the text after it, joined as paths ("{RUNDIR}/x/ipc.gob"
// with "/var/run/tervane/" gives "/var/run/tervane/x/ipc.gob"). Entries
// without `part` are kept as they are.
std::vector<std::string> ReplacePathPartSlice(const std::vector<std::string>& entries, std::string_view part,
                                              std::string_view replacement);

}  // namespace tq::common

/*
 * Works on the text alone and never consults the file system. ReplacePathPartSlice cuts an entry
 * around the part and hands the pieces to JoinPath, which glues them and passes the result to
 * CleanPath, so a substituted entry also comes out normalized.
 */
#include "agents/common/path.h"

namespace tq::common {

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    const std::string_view elem = path.substr(i, j - i);
    // Steps over the slash; after the last element i is size + 1, which ends the loop.
    i = j + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      // A kept ".." cannot be cancelled by another: "../../a" keeps both, while "a/.." leaves the
      // list empty.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);
      }
      continue;
    }
    parts.push_back(elem);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

std::string JoinPath(std::initializer_list<std::string_view> elems) {
  std::string joined;
  bool any = false;
  for (std::string_view e : elems) {
    if (e.empty()) continue;
    if (any) joined += '/';
    joined += e;
    any = true;
  }
  // CleanPath would turn "" into ".", so all-empty input bypasses it.
  return any ? CleanPath(joined) : "";
}

std::vector<std::string> ReplacePathPartSlice(const std::vector<std::string>& entries, std::string_view part,
                                              std::string_view replacement) {
  std::vector<std::string> out;
  out.reserve(entries.size());
  for (const std::string& e : entries) {
    // An empty part would match at 0 in every entry, so it counts as absent.
    const size_t at = part.empty() ? std::string::npos : e.find(part);
    if (at == std::string::npos) {
      out.push_back(e);
      continue;
    }
    const std::string_view s = e;
    out.push_back(JoinPath({s.substr(0, at), replacement, s.substr(at + part.size())}));
  }
  return out;
}

}  // namespace tq::common

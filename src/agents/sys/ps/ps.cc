/*
 * Turns the text of a binding list into normalised addresses by stripping an optional namespace
 * wrapper and then handing each comma-separated item to xnet, giving up on the whole list at the
 * first item that fails.
 */
#include "agents/sys/ps/ps.h"

#include <algorithm>

#include "xnet/addr.h"

namespace tq::ps {

std::optional<Bindings> ParseBindings(std::string_view text, bool resolve) {
  Bindings out;
  std::string_view list = text;
  if (text.find('@') != std::string_view::npos) {
    const size_t at = text.find("@(");
    if (at == std::string_view::npos || text.find("@(", at + 2) != std::string_view::npos) return std::nullopt;
    const std::string_view ns = text.substr(0, at);
    const std::string_view rest = text.substr(at + 2);
    // For "ns@()" the rest is just ")", one character, so the size test refuses an empty list
    // here.
    if (ns.empty() || rest.size() < 2 || rest.back() != ')') return std::nullopt;
    out.Namespace = ns;
    list = rest.substr(0, rest.size() - 1);
  }
  size_t start = 0;
  for (;;) {
    const size_t comma = list.find(',', start);
    // After a trailing comma start equals the list's length, which substr allows, so an empty item
    // still goes to xnet.
    const std::string_view item = list.substr(start, comma == std::string_view::npos ? comma : comma - start);
    if (resolve) {
      std::vector<std::string> found = xnet::GetOrResolveBindStr(item);
      if (found.empty()) return std::nullopt;
      out.Bind.insert(out.Bind.end(), found.begin(), found.end());
    } else {
      std::string b = xnet::GetBindStr(item);
      if (b.empty()) return std::nullopt;
      out.Bind.push_back(std::move(b));
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  if (out.Bind.empty()) return std::nullopt;
  if (resolve) std::sort(out.Bind.begin(), out.Bind.end());
  return out;
}

}  // namespace tq::ps

// Binding lists: the addresses an agent's database listens on, optionally in
// a network namespace ("ns@(10.0.0.1:3306,10.0.0.2:3306)").
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tq::ps {

struct Bindings {
  std::vector<std::string> Bind;  // normalised "a.b.c.d:port" / "[v6]:port"
  std::string Namespace;          // empty without "ns@(...)"
};

// Parses a comma-separated address list, or a namespace, "@(", the list and
// ")". Each address is normalised (xnet::GetBindStr); with `resolve`, an item
// that is not an address is looked up by name and the whole list sorted.
// nullopt when the form is wrong, any item fails, or the list is empty.
std::optional<Bindings> ParseBindings(std::string_view text, bool resolve);

}  // namespace tq::ps

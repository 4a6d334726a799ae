// One name/value pair taken from a block comment of a statement.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

namespace tq::digest {

struct Tag {
  std::string Name;   // normalised: lower case, digits, '_'
  std::string Value;  // normalised the same way

  friend bool operator==(const Tag&, const Tag&) = default;
};

struct TagHash {
  size_t operator()(const Tag& t) const {
    const size_t a = std::hash<std::string>()(t.Name);
    return a ^ (std::hash<std::string>()(t.Value) + 0x9e3779b97f4a7c15ULL + (a << 6) + (a >> 2));
  }
};

}  // namespace tq::digest

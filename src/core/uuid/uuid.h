// Random identifiers.
#pragma once

#include <cstddef>
#include <string>

namespace tq::uuid {

// `bytes` bytes from the cryptographic random source as lower-case
// hexadecimal (32 digits by default).
std::string Rand(size_t bytes = 16);

}  // namespace tq::uuid

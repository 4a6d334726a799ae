// Test hooks of the digest. Not for production callers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/digest/digest.h"

namespace tq::digest::internal {

// The digest as a scan that reads an untouched copy of the text and writes
// the digest into `text`: the reference the in-place scan must equal on every
// input (writing in place is only a speed device).
Result DigestWithSeparateOutput(std::string& text, uint32_t options, std::string_view delimiters = {});

// The digest with every rule taken byte by byte: no names, runs of names,
// numbers or tag text taken in blocks. The reference the block paths must equal on every
// input (they are only a speed device too).
Result DigestByteByByte(std::string& text, uint32_t options, std::string_view delimiters = {});

}  // namespace tq::digest::internal

// The digest with the program's default option word, for the MySQL dialect
// that the Vitess processes speak.
//
// The default word is `digest::MySQLDialect`; start-up adds
// `digest::NoHexInObjectNames` when `digest-hex-in-object-names` is false. It
// is an atomic cell read on every call.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/digest/digest.h"

namespace tq::mysql {

void SetDefaultOptions(uint32_t options);
uint32_t DefaultOptions();

// digest::Digest with the default option word.
digest::Result Digest(std::string& text, std::string_view delimiters = {});
// digest::Digest with (default | add) & ~remove.
digest::Result TweakedDigest(std::string& text, uint32_t add, uint32_t remove, std::string_view delimiters = {});

}  // namespace tq::mysql

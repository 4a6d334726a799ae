// gzip compression of request bodies.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace tq::api_client {

// The compression levels: -1 the compressor's default, 0 (store) to 9 (best),
// -2 Huffman coding only.
inline constexpr int kDefaultCompression = -1;
inline constexpr int kHuffmanOnly = -2;

// `data` as one gzip member. A level outside -2..9 gives
// "gzip: invalid compression level: 12".
Result<std::string> Gzip(std::string_view data, int level);
// The content of gzip data (all members).
Result<std::string> Gunzip(std::string_view data);

}  // namespace tq::api_client

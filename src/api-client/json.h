// JSON helpers of the backend clients: reading answers into typed values and
// passing already-encoded JSON through.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/json_writer.h"

namespace tq::api_client {

// The first JSON value of `body` (text after it is ignored). A body of only
// white space gives kEOF ("EOF"); one that ends inside the value gives
// kUnexpectedEOF ("unexpected EOF").
Result<nlohmann::json> DecodeFirstValue(std::string_view body);

// An object of texts (null stays empty) into `out`; null leaves `out` as it is.
// Wrong types give "json: cannot unmarshal number into a value of type string";
// the members that fit are still stored.
Error DecodeStringMap(const nlohmann::json& v, std::map<std::string, std::string>* out);
// An object of integers into `out`, as DecodeStringMap.
Error DecodeIntMap(const nlohmann::json& v, std::map<std::string, int64_t>* out);

// Already-encoded JSON: `ValidateRawJson` checks it is one JSON value;
// `WriteRawJson` inserts a valid one without white space between tokens, with
// <, > and & inside texts escaped like every other text of the writer.
Error ValidateRawJson(std::string_view raw);
void WriteRawJson(JsonWriter& w, std::string_view raw);

}  // namespace tq::api_client

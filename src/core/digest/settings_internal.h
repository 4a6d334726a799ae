// The stored settings as the digest reads them. Only digest.cc and
// settings.cc include this.
#pragma once

#include <re2/re2.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/digest/delimiters.h"

namespace tq::digest::internal {

enum StripVerb { kStripInsert = 0, kStripSelect = 1, kStripUpdate = 2 };

struct Settings {
  int max_length;
  std::vector<std::string> stopwords;
  delimitersType delimiters;
  std::unique_ptr<RE2> protect;  // none when protect_all or unset
  bool protect_all = false;
  std::unique_ptr<RE2> strip[3];  // by StripVerb
};

// Written only by the setters of settings.h.
const Settings& CurrentSettings();

// Whether a normalised tag name passes the allow and deny lists (under their lock).
bool TagNameAllowed(std::string_view name);

}  // namespace tq::digest::internal

/*
 * Builds the notice in one string: a heading from the caller's two arguments, a blank line, then
 * fixed text ending in a newline.
 */
#include "agents/common/licence.h"

namespace tq::common {

std::string LicenceText(std::string_view program, std::string_view version) {
  std::string out;
  out += program;
  out += " version ";
  out += version;
  // The second newline makes the blank line: "x" and "1.2" give "x version 1.2", then an empty
  // line.
  out += "\n\n";
  out +=
      "Copyright Tervane. This program is provided under the terms of the agreement under which you\n"
      "received it.\n"
      "\n"
      "It includes the following third-party software, each under its own licence:\n"
      "\n"
      "  libcurl         curl licence (an MIT/X derivative)\n"
      "  OpenSSL         Apache License 2.0\n"
      "  zlib            zlib licence\n"
      "  RE2             BSD 3-Clause licence\n"
      "  nlohmann/json   MIT licence\n"
      "  gperftools      BSD 3-Clause licence\n"
      "\n"
      "The full licence texts come with each library's source distribution.\n";
  return out;
}

}  // namespace tq::common

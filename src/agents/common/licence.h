// The usage terms printed by option --license.
#pragma once

#include <string>
#include <string_view>

namespace tq::common {

// The program's terms and the licences of the libraries built into it.
std::string LicenceText(std::string_view program, std::string_view version);

}  // namespace tq::common

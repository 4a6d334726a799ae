// The command line of vtsim. Options are written --name=value, --name value,
// -name=value or -name value; a boolean option alone means true (its value,
// if any, only after '=').
#pragma once

#include <string>
#include <vector>

#include "tools/vtsim/vtsim.h"

namespace tq::vtsim {

struct FlagsOutcome {
  enum Kind { kRun, kHelp, kError };
  Kind kind = kRun;
  std::string message;  // kError: what is wrong, for one line on stderr
};

// Reads `args` (the program name left out) into `opts`; options not given
// keep the values `opts` holds.
FlagsOutcome ParseFlags(const std::vector<std::string>& args, Options* opts);

// The text --help prints.
std::string Usage();

}  // namespace tq::vtsim

// The build description printed by --build-version: the build's date, the
// toolchain and target, and the source revision (the check-ins send the
// revision, the text after the last blank).
#pragma once

namespace tq::vitess {

extern const char kBuildVersion[];

}  // namespace tq::vitess

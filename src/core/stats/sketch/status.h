// The three-degree answer of the membership sketches.
#pragma once

#include <cstdint>

namespace tq::sketch {

enum Status : uint8_t {
  kNeverSeen = 0,    // certain: the key was never recorded
  kPerhapsSeen = 1,  // undecided: all of the key's slots are owned by other keys
  kSeen = 2,         // almost certain: the key (or one with its fingerprint) owns its slots
};

}  // namespace tq::sketch

// The three-degree answer of the membership sketches.
#pragma once

#include <cstdint>

namespace tq::sketch {

enum Status : uint8_t {
  kNeverSeen = 0,    // certain: the key was never recorded
  kPerhapsSeen = 1,  // undecided: all of the key's slots are owned by other keys
  kSeen = 2,         // almost certain: the key (or one with its fingerprint) owns its slots
};

// How full a sketch is: `Lower` counts updates that were certainly new keys,
// `Upper` those that were new or undecided. Both only grow.
class Usage {
 public:
  void Count(Status status) {
    if (status == kNeverSeen) {
      ++lower_;
      ++upper_;
    } else if (status == kPerhapsSeen) {
      ++upper_;
    }
  }
  uint32_t Lower() const { return lower_; }
  uint32_t Upper() const { return upper_; }

 private:
  uint32_t lower_ = 0;
  uint32_t upper_ = 0;
};

}  // namespace tq::sketch

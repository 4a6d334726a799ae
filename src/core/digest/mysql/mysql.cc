/*
 * Keeps one process-wide option word and feeds it to the general digest, either as it stands or
 * adjusted for one call.
 */
#include "core/digest/mysql/mysql.h"

#include <atomic>

namespace tq::mysql {
namespace {

// Relaxed access is enough because no other data is published through this word.
std::atomic<uint32_t> default_options{digest::MySQLDialect};

}  // namespace

void SetDefaultOptions(uint32_t options) { default_options.store(options, std::memory_order_relaxed); }

uint32_t DefaultOptions() { return default_options.load(std::memory_order_relaxed); }

digest::Result Digest(std::string& text, std::string_view delimiters) {
  return digest::Digest(text, DefaultOptions(), delimiters);
}

digest::Result TweakedDigest(std::string& text, uint32_t add, uint32_t remove, std::string_view delimiters) {
  // Removal comes last, so a bit present in both masks ends up cleared.
  return digest::Digest(text, (DefaultOptions() | add) & ~remove, delimiters);
}

}  // namespace tq::mysql

// Support shared by the digest's randomized test and its fuzz target: a way
// to pick settings from a few input bytes, and the check that the digest
// gives exactly what a scan over an untouched copy gives and what the rules
// taken byte by byte give.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/digest/digest.h"
#include "core/digest/digest_internal.h"
#include "core/digest/settings.h"

namespace tq::digest::testing {

// Settings chosen by one byte: length limits around small values (so the limit,
// the 63-byte overrun and nested limits are all reached), stop words, column
// stripping and protected names.
inline void ApplySettings(uint8_t pick) {
  ResetSettings();
  static const int kLimits[] = {2048, 1, 5, 12, 20, 30, 45, 64};
  SetMaxDigestLength(kLimits[pick & 7]);
  if (pick & 0x08) SetStopwords({"where", "", "?)"});
  switch ((pick >> 4) & 3) {
    case 1:
      (void)SetColumnStripRegexp(".*");
      break;
    case 2:
      (void)SetColumnStripRegexp("a", {"insert", "update"});
      break;
    case 3:
      (void)SetColumnStripRegexp("^sel", {"select"});
      break;
    default:
      break;
  }
  switch ((pick >> 6) & 3) {
    case 1:
      (void)SetPreserveLiteralRegexp("*");
      break;
    case 2:
      (void)SetPreserveLiteralRegexp("[a-z]+1|se");
      break;
    case 3:
      (void)SetPreserveLiteralRegexp("x?");
      break;
    default:
      break;
  }
}

inline uint32_t OptionsFrom(uint8_t pick) {
  uint32_t o = 0;
  if (pick & 1) o |= MySQLDialect;
  if (pick & 2) o |= CollectComments;
  if (pick & 4) o |= NoHexInObjectNames;
  if (pick & 8) o |= NoLengthLimit;
  return o;
}

inline std::string_view DelimitersFrom(uint8_t pick) {
  static const std::string_view kDelims[] = {"", "=", "=,:;", ":,"};
  return kDelims[(pick >> 4) & 3];
}

// Digests `sql` as the agent does and by the two references: a scan through a
// separate copy, and the rules taken byte by byte; returns a description of
// the first difference, or an empty text when all three agree.
inline std::string CompareWithReferences(std::string_view sql, uint32_t options, std::string_view delimiters) {
  std::string a(sql), b(sql), c(sql);
  const Result ra = Digest(a, options, delimiters);
  std::string diff;
  auto compare = [&](const Result& rb, std::string_view name) {
    if (ra.digest != rb.digest)
      diff += "digest [" + std::string(ra.digest) + "] vs " + std::string(name) + " [" + std::string(rb.digest) + "] ";
    if (ra.verb != rb.verb)
      diff += "verb [" + std::string(ra.verb) + "] vs " + std::string(name) + " [" + std::string(rb.verb) + "] ";
    if (ra.tags != rb.tags) diff += "tags vs " + std::string(name) + " ";
    if (ra.truncated != rb.truncated) diff += "truncated vs " + std::string(name) + " ";
    if (ra.comments != rb.comments) diff += "comments vs " + std::string(name) + " ";
  };
  compare(internal::DigestWithSeparateOutput(b, options, delimiters), "separate output");
  compare(internal::DigestByteByByte(c, options, delimiters), "byte by byte");
  if (ra.digest.data() + ra.digest.size() > a.data() + a.size()) diff += "digest outside the text ";
  return diff;
}

}  // namespace tq::digest::testing

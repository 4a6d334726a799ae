/*
 * Keeps the delimiter text as one string and derives both separator sets by byte position; the
 * padding in ForCall means a one-byte text is never stored.
 */
#include "core/digest/delimiters.h"

namespace tq::digest {

Error delimitersType::Set(std::string_view text) {
  if (text.size() == 3 || text.size() > 4) return Error::New(ErrorCode::kInvalid, "invalid number of delimiters");
  *this = ForCall(text);
  return Error();
}

delimitersType delimitersType::ForCall(std::string_view text) {
  delimitersType d;
  d.text_.assign(text);
  if (d.text_.size() == 1) d.text_ += ' ';
  return d;
}

std::string delimitersType::GetSeparator() const {
  std::string out;
  if (!text_.empty()) out += text_[0];
  // ForCall may store 3 or over 4 bytes; then only the first two count, so "=,:" gives "=" here.
  if (text_.size() == 4 && text_[2] != text_[0]) out += text_[2];
  return out;
}

std::string delimitersType::GetSplit() const {
  std::string out;
  if (text_.size() >= 2) out += text_[1];
  if (text_.size() == 4 && text_[3] != text_[1]) out += text_[3];
  return out;
}

}  // namespace tq::digest

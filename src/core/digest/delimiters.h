// The value of the `tag-delimiters` option: which bytes separate a tag's name
// from its value, and which separate one tag from the next, inside a SQL block
// comment. The default "= " reads /* app=web user=bob */ as two tags.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace tq::digest {

class delimitersType {
 public:
  delimitersType() = default;  // "= "

  // A text of 1 byte is stored with a space appended; 0, 2 or 4 bytes are
  // stored unchanged; any other length is refused with "invalid number of
  // delimiters" and the stored value stays.
  Error Set(std::string_view text);

  // The same reading without the length check, for delimiters handed to one
  // digest call: 1 byte gets a space appended, anything else is kept.
  static delimitersType ForCall(std::string_view text);

  // The name/value separator bytes: the first byte, and with 4 bytes also the
  // third when it differs from the first. Empty for an empty value.
  std::string GetSeparator() const;
  // The tag separator bytes: the second byte, and with 4 bytes also the fourth
  // when it differs from the second.
  std::string GetSplit() const;
  // The stored text.
  const std::string& String() const { return text_; }

 private:
  std::string text_ = "= ";
};

}  // namespace tq::digest

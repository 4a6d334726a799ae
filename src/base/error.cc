/*
 * Defines the nil message text and the constructors for the common error codes.
 */
#include "base/error.h"

namespace tq {

const std::string& Error::message() const {
  static const std::string kNilText = "<nil>";
  return rep_ ? rep_->message : kNilText;
}

Error ErrEOF() {
  // Built once, so each call returns a copy that shares one Rep and builds no new message.
  static const Error kEOF = Error::New(ErrorCode::kEOF, "EOF");
  return kEOF;
}

Error ErrTimeout(std::string message) { return Error::New(ErrorCode::kTimeout, std::move(message)); }
Error ErrCanceled(std::string message) { return Error::New(ErrorCode::kCanceled, std::move(message)); }
Error ErrClosed(std::string message) { return Error::New(ErrorCode::kClosed, std::move(message)); }

}  // namespace tq

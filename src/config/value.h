// Option values: how a typed variable is read from text and printed.
//
// Every option of the configuration is bound to a variable through a `Value`:
// `String()` gives the text form (used for defaults, usage texts and the
// configuration report) and `Set(text)` reads a new value. `BindValue` picks
// the right one for a variable:
//
//   - the plain kinds: bool, signed and unsigned integers of any width, float
//     and double, std::string and `Duration`;
//   - an enumeration, handled as its underlying integer;
//   - any type with its own `Error Set(std::string_view)` and
//     `std::string String() const` (the three types below, or another module's
//     own option type); such a type may also offer `bool IsBoolFlag() const`
//     to stand alone on the command line as booleans do.
//
// Anything else does not compile.
//
// The plain kinds read text as the option parser always has: integers in
// decimal or with a 0x, 0o, 0b or leading-0 (octal) prefix and optional '_'
// between digits; booleans as 1, t, T, TRUE, true, True and 0, f, F, FALSE,
// false, False; durations such as 10s or 1m30s. A value that does not read
// fails with "parse error", a number outside the variable's range with
// "value out of range"; the variable is then left as it was.
#pragma once

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/duration.h"
#include "base/error.h"

namespace tq::config {

class Value {
 public:
  virtual ~Value() = default;
  virtual std::string String() const = 0;
  virtual Error Set(std::string_view text) = 0;
  // True for options that mean "on" when given alone on the command line.
  virtual bool IsBoolFlag() const { return false; }
};

// The errors of the plain kinds.
Error ErrParse();  // "parse error"
Error ErrRange();  // "value out of range"

// The readers behind the plain kinds, usable on their own.
Result<bool> ParseBool(std::string_view s);
// `bits` is the width of the destination (8 to 64).
Result<int64_t> ParseInt(std::string_view s, int bits);
Result<uint64_t> ParseUint(std::string_view s, int bits);
// Decimal or hexadecimal (0x1p-2) floats, "inf", "infinity" and "nan" in any case.
Result<double> ParseFloat(std::string_view s);

// A comma-separated list of texts.
class StringSlice {
 public:
  StringSlice() = default;
  StringSlice(std::initializer_list<std::string> items) : items_(items) {}
  explicit StringSlice(std::vector<std::string> items) : items_(std::move(items)) {}

  // Splits at ',' and drops empty pieces; "empty list" (and an empty list)
  // when nothing remains.
  Error Set(std::string_view text);
  // The items joined with ",".
  std::string String() const;

  const std::vector<std::string>& Items() const { return items_; }
  std::vector<std::string>& Items() { return items_; }
  bool empty() const { return items_.empty(); }
  size_t size() const { return items_.size(); }
  auto begin() const { return items_.begin(); }
  auto end() const { return items_.end(); }

 private:
  std::vector<std::string> items_;
};

// A choice among fixed words, each with a number for the code that reads it.
class StringChoose {
 public:
  StringChoose(std::map<std::string, int> options, std::string choice)
      : options_(std::move(options)), choice_(std::move(choice)) {}

  // Accepts only one of the allowed words; otherwise "value not allowed" and
  // the choice stays.
  Error Set(std::string_view word);
  std::string String() const { return choice_; }

  const std::string& Choice() const { return choice_; }
  // The number of the current word; 0 when the word is not an allowed one
  // (only possible for a choice built that way).
  int Number() const;
  const std::map<std::string, int>& Options() const { return options_; }

 private:
  std::map<std::string, int> options_;
  std::string choice_;
};

// The program's version text. It prints as itself and cannot be set from text.
class Version {
 public:
  Version() = default;
  Version(std::string v) : v_(std::move(v)) {}  // NOLINT: a version is its text
  Version(const char* v) : v_(v) {}             // NOLINT

  std::string String() const { return v_; }
  Error Set(std::string_view text);  // always fails: "version is not settable"
  const std::string& str() const { return v_; }
  friend bool operator==(const Version&, const Version&) = default;

 private:
  std::string v_;
};

// Types that bring their own setter and text form.
template <class T>
concept SelfDescribing = requires(T& t, const T& ct, std::string_view s) {
  { t.Set(s) } -> std::same_as<Error>;
  { ct.String() } -> std::convertible_to<std::string>;
};

namespace internal {

std::string FormatSigned(int64_t v);
std::string FormatUnsigned(uint64_t v);
std::string FormatFloatValue(double v, int bits);

template <class T>
class SelfValue final : public Value {
 public:
  explicit SelfValue(T* v) : v_(v) {}
  std::string String() const override { return std::string(v_->String()); }
  Error Set(std::string_view text) override { return v_->Set(text); }
  bool IsBoolFlag() const override {
    if constexpr (requires(const T& t) {
                    { t.IsBoolFlag() } -> std::convertible_to<bool>;
                  }) {
      return v_->IsBoolFlag();
    } else {
      return false;
    }
  }

 private:
  T* v_;
};

class BoolValue final : public Value {
 public:
  explicit BoolValue(bool* v) : v_(v) {}
  std::string String() const override { return *v_ ? "true" : "false"; }
  Error Set(std::string_view text) override;
  bool IsBoolFlag() const override { return true; }

 private:
  bool* v_;
};

class StringValue final : public Value {
 public:
  explicit StringValue(std::string* v) : v_(v) {}
  std::string String() const override { return *v_; }
  Error Set(std::string_view text) override {
    v_->assign(text);
    return Error();
  }

 private:
  std::string* v_;
};

class DurationValue final : public Value {
 public:
  explicit DurationValue(Duration* v) : v_(v) {}
  std::string String() const override { return FormatDuration(*v_); }
  Error Set(std::string_view text) override;

 private:
  Duration* v_;
};

// Integers of any width; `Stored` is the variable's type (an integer or an
// enumeration), `Int` the integer it is read as.
template <class Stored, class Int>
class IntValue final : public Value {
 public:
  explicit IntValue(Stored* v) : v_(v) {}
  std::string String() const override {
    const Int i = static_cast<Int>(*v_);
    if constexpr (std::is_signed_v<Int>) {
      return FormatSigned(i);
    } else {
      return FormatUnsigned(i);
    }
  }
  Error Set(std::string_view text) override {
    constexpr int kBits = static_cast<int>(sizeof(Int) * 8);
    if constexpr (std::is_signed_v<Int>) {
      Result<int64_t> r = ParseInt(text, kBits);
      if (!r.ok()) return r.error();
      *v_ = static_cast<Stored>(static_cast<Int>(*r));
    } else {
      Result<uint64_t> r = ParseUint(text, kBits);
      if (!r.ok()) return r.error();
      *v_ = static_cast<Stored>(static_cast<Int>(*r));
    }
    return Error();
  }

 private:
  Stored* v_;
};

template <class F>
class FloatValue final : public Value {
 public:
  explicit FloatValue(F* v) : v_(v) {}
  std::string String() const override { return FormatFloatValue(static_cast<double>(*v_), kBits); }
  Error Set(std::string_view text) override {
    Result<double> r = ParseFloat(text);
    if (!r.ok()) return r.error();
    if constexpr (kBits == 32) {
      const double a = *r < 0 ? -*r : *r;
      if (a > static_cast<double>(std::numeric_limits<float>::max()) && a != std::numeric_limits<double>::infinity()) {
        return ErrRange();
      }
    }
    *v_ = static_cast<F>(*r);
    return Error();
  }

 private:
  static constexpr int kBits = sizeof(F) == 4 ? 32 : 64;
  F* v_;
};

template <class T>
inline constexpr bool kUnsupported = false;

}  // namespace internal

// The Value for a variable; the variable must outlive it.
template <class T>
std::unique_ptr<Value> BindValue(T* variable) {
  if constexpr (SelfDescribing<T>) {
    return std::make_unique<internal::SelfValue<T>>(variable);
  } else if constexpr (std::is_same_v<T, bool>) {
    return std::make_unique<internal::BoolValue>(variable);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return std::make_unique<internal::StringValue>(variable);
  } else if constexpr (std::is_same_v<T, Duration>) {
    return std::make_unique<internal::DurationValue>(variable);
  } else if constexpr (std::is_integral_v<T>) {
    return std::make_unique<internal::IntValue<T, T>>(variable);
  } else if constexpr (std::is_enum_v<T>) {
    return std::make_unique<internal::IntValue<T, std::underlying_type_t<T>>>(variable);
  } else if constexpr (std::is_floating_point_v<T> && sizeof(T) <= 8) {
    return std::make_unique<internal::FloatValue<T>>(variable);
  } else {
    static_assert(internal::kUnsupported<T>, "variable type not supported for option");
    return nullptr;
  }
}

}  // namespace tq::config

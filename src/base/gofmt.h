// The printf-style text forms used by log lines, error texts and option values.
//
// `Sprintf` understands the verbs the program's texts are written with:
//   %v  a value's plain form: numbers, true/false, an error's message, "<nil>"
//       for an absent value, lists as [a b], maps as map[k:v] (sorted keys)
//   %s  text (and the plain form of anything with a String() method)
//   %d  decimal integer      %x %X  hexadecimal (also of texts, byte by byte)
//   %q  a quoted text with backslash escapes     %+q  the same, ASCII only
//   %#v literal-like form with type names ("[]string{\"a\"}")
//   %T  the type name        %t  true/false     %f %e %g  floats
//   %c  a character          %%  a percent sign
// with the flags '-', '+', '#', ' ', '0', a width and a precision ("%-27s",
// "%016x", "%.2f"). Mismatches print as "%!d(string=x)", missing arguments as
// "%!d(MISSING)", and surplus ones as "%!(EXTRA int=1)".
//
// Supported argument types: bool, integers, floats, texts, `Error`,
// `Duration` (std::chrono durations print as 1m30s), std::optional, std::vector
// and other ranges, std::map/unordered_map, nlohmann::json values (printed as
// generic values: numbers as 64-bit floats, objects as maps), and any type
// with `std::string String() const` (and optionally `GoString()` for %#v).
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <ranges>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"

namespace tq {

// strconv-style float text: fmt is one of 'e', 'E', 'f', 'g', 'G'; prec < 0
// asks for the fewest digits that read back to the same value.
std::string FormatFloat(double v, char fmt, int prec, int bits = 64);
// The text a double reads back from exactly, never with an exponent
// (1e21 is a 1 with 21 zeros).
inline std::string FormatFloatPlain(double v) { return FormatFloat(v, 'f', -1); }

// A double-quoted text with backslash escapes (printable Unicode kept).
std::string Quote(std::string_view s);
// As Quote, with every non-ASCII character escaped as \u or \U.
std::string QuoteToASCII(std::string_view s);

namespace gofmt {

// One directive of a format: the verb with its flags, width and precision.
struct Directive {
  char verb = 'v';
  bool plus = false;   // '+'
  bool minus = false;  // '-'
  bool sharp = false;  // '#'
  bool space = false;  // ' '
  bool zero = false;   // '0'
  bool plusV = false;  // %+v
  bool sharpV = false; // %#v
  int width = -1;
  int prec = -1;
};

using FormatFn = void (*)(std::string& out, const Directive& dir, const void* value);
using TypeNameFn = std::string (*)(const void* value);

struct Arg {
  const void* value = nullptr;
  FormatFn format = nullptr;
  TypeNameFn type_name = nullptr;
  bool is_string = false;  // for Sprint's spacing rule
};

std::string Format(std::string_view format, const Arg* args, size_t nargs);
std::string Print(const Arg* args, size_t nargs, bool spaces_always, bool newline);

// Building blocks shared by the templates below.
void Pad(std::string& out, const Directive& dir, std::string_view text);
void FormatInteger(std::string& out, const Directive& dir, uint64_t magnitude, bool negative,
                   bool is_signed, std::string_view type_name);
void FormatFloating(std::string& out, const Directive& dir, double v, int bits, std::string_view type_name);
void FormatText(std::string& out, const Directive& dir, std::string_view s, std::string_view type_name);
void FormatBool(std::string& out, const Directive& dir, bool v);
void FormatDurationArg(std::string& out, const Directive& dir, int64_t ns);
void FormatJson(std::string& out, const Directive& dir, const nlohmann::json& v);
std::string JsonTypeName(const nlohmann::json& v);
void BadVerb(std::string& out, const Directive& dir, std::string_view type_name, std::string_view value);

template <class T>
concept Stringer = requires(const T& t) {
  { t.String() } -> std::convertible_to<std::string_view>;
};
template <class T>
concept GoStringer = requires(const T& t) {
  { t.GoString() } -> std::convertible_to<std::string_view>;
};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsDuration : std::false_type {};
template <class R, class P>
struct IsDuration<std::chrono::duration<R, P>> : std::true_type {};
template <class T>
concept MapLike = requires(const T& t) {
  typename T::key_type;
  typename T::mapped_type;
  t.begin();
};
template <class T>
concept TextLike = std::is_convertible_v<const T&, std::string_view>;
template <class T>
concept JsonLike = std::is_same_v<T, nlohmann::json>;

template <class T>
std::string TypeName();

template <class T>
void FormatValue(std::string& out, const Directive& dir, const T& v);

template <class T>
std::string TypeNameOf(const T& v) {
  if constexpr (JsonLike<T>) {
    return JsonTypeName(v);
  } else {
    return TypeName<T>();
  }
}

template <class T>
std::string TypeName() {
  if constexpr (std::is_same_v<T, bool>) return "bool";
  else if constexpr (std::is_same_v<T, Error>) return "*errors.errorString";
  else if constexpr (std::is_same_v<T, char>) return "int8";
  else if constexpr (std::is_integral_v<T>)
    return std::string(std::is_signed_v<T> ? "int" : "uint") +
           (sizeof(T) == 8 ? "64" : sizeof(T) == 4 ? (std::is_signed_v<T> ? "" : "32")
                                 : sizeof(T) == 2 ? "16" : "8");
  else if constexpr (std::is_same_v<T, float>) return "float32";
  else if constexpr (std::is_floating_point_v<T>) return "float64";
  else if constexpr (TextLike<T>) return "string";
  else if constexpr (IsDuration<T>::value) return "time.Duration";
  else if constexpr (JsonLike<T>) return "interface {}";
  else if constexpr (IsOptional<T>::value) return "*" + TypeName<typename T::value_type>();
  else if constexpr (requires { T::kGoTypeName; }) return std::string(T::kGoTypeName);
  else if constexpr (MapLike<T>)
    return "map[" + TypeName<typename T::key_type>() + "]" + TypeName<typename T::mapped_type>();
  else if constexpr (std::ranges::range<T>)
    return "[]" + TypeName<std::ranges::range_value_t<T>>();
  else return "?";
}

template <class T>
void FormatValue(std::string& out, const Directive& dir, const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    FormatBool(out, dir, v);
  } else if constexpr (std::is_same_v<T, Error>) {
    if (!v) {
      Pad(out, dir, "<nil>");
    } else {
      FormatText(out, dir, v.message(), "*errors.errorString");
    }
  } else if constexpr (std::is_integral_v<T>) {
    const bool neg = std::is_signed_v<T> && v < 0;
    const uint64_t mag = neg ? uint64_t(0) - static_cast<uint64_t>(static_cast<int64_t>(v))
                             : static_cast<uint64_t>(v);
    FormatInteger(out, dir, mag, neg, std::is_signed_v<T>, TypeName<T>());
  } else if constexpr (std::is_floating_point_v<T>) {
    FormatFloating(out, dir, static_cast<double>(v), sizeof(T) == 4 ? 32 : 64, TypeName<T>());
  } else if constexpr (std::is_same_v<T, std::nullptr_t>) {
    Pad(out, dir, "<nil>");
  } else if constexpr (TextLike<T>) {
    FormatText(out, dir, std::string_view(v), "string");
  } else if constexpr (IsDuration<T>::value) {
    FormatDurationArg(out, dir, std::chrono::duration_cast<std::chrono::nanoseconds>(v).count());
  } else if constexpr (JsonLike<T>) {
    FormatJson(out, dir, v);
  } else if constexpr (IsOptional<T>::value) {
    if (!v) {
      Pad(out, dir, "<nil>");
    } else {
      FormatValue(out, dir, *v);
    }
  } else if constexpr (GoStringer<T> || Stringer<T>) {
    if (dir.sharpV) {
      if constexpr (GoStringer<T>) {
        out += v.GoString();
      } else {
        FormatText(out, dir, v.String(), TypeName<T>());
      }
    } else {
      if constexpr (Stringer<T>) {
        FormatText(out, dir, v.String(), TypeName<T>());
      } else {
        out += v.GoString();
      }
    }
  } else if constexpr (MapLike<T>) {
    std::vector<const typename T::value_type*> items;
    for (const auto& kv : v) items.push_back(&kv);
    std::sort(items.begin(), items.end(), [](auto* a, auto* b) { return a->first < b->first; });
    if (dir.sharpV) {
      out += TypeName<T>();
      out += '{';
      for (size_t i = 0; i < items.size(); ++i) {
        if (i) out += ", ";
        FormatValue(out, dir, items[i]->first);
        out += ':';
        FormatValue(out, dir, items[i]->second);
      }
      out += '}';
    } else {
      out += "map[";
      for (size_t i = 0; i < items.size(); ++i) {
        if (i) out += ' ';
        FormatValue(out, dir, items[i]->first);
        out += ':';
        FormatValue(out, dir, items[i]->second);
      }
      out += ']';
    }
  } else if constexpr (std::ranges::range<T>) {
    if (dir.sharpV) {
      out += TypeName<T>();
      out += '{';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ", ";
        first = false;
        FormatValue(out, dir, e);
      }
      out += '}';
    } else {
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ' ';
        first = false;
        FormatValue(out, dir, e);
      }
      out += ']';
    }
  } else {
    static_assert(sizeof(T) == 0, "type cannot be formatted: give it a String() method");
  }
}

template <class T>
Arg MakeArg(const T& v) {
  using U = std::decay_t<T>;
  if constexpr (std::is_array_v<T>) {  // string literals and character arrays
    static_assert(std::is_same_v<std::remove_cv_t<std::remove_extent_t<T>>, char>, "only character arrays");
    return Arg{&v[0],
               [](std::string& out, const Directive& dir, const void* p) {
                 const char* s = static_cast<const char*>(p);
                 FormatText(out, dir, std::string_view(s, ::strnlen(s, std::extent_v<T>)), "string");
               },
               [](const void*) { return std::string("string"); }, true};
  } else if constexpr (std::is_pointer_v<U> && TextLike<U>) {  // const char*
    return Arg{&v, [](std::string& out, const Directive& dir, const void* p) {
                 const char* s = *static_cast<const U*>(p);
                 if (s == nullptr) {
                   Pad(out, dir, "<nil>");
                 } else {
                   FormatText(out, dir, s, "string");
                 }
               },
               [](const void*) { return std::string("string"); }, true};
  } else {
    return Arg{&v,
               [](std::string& out, const Directive& dir, const void* p) {
                 FormatValue(out, dir, *static_cast<const U*>(p));
               },
               [](const void* p) { return TypeNameOf(*static_cast<const U*>(p)); },
               TextLike<U>};
  }
}

}  // namespace gofmt

template <class... A>
std::string Sprintf(std::string_view format, const A&... args) {
  if constexpr (sizeof...(A) == 0) {
    return gofmt::Format(format, nullptr, 0);
  } else {
    const gofmt::Arg list[] = {gofmt::MakeArg(args)...};
    return gofmt::Format(format, list, sizeof...(A));
  }
}

// Operands in their plain form; a space between two operands when neither is a text.
template <class... A>
std::string Sprint(const A&... args) {
  if constexpr (sizeof...(A) == 0) {
    return std::string();
  } else {
    const gofmt::Arg list[] = {gofmt::MakeArg(args)...};
    return gofmt::Print(list, sizeof...(A), false, false);
  }
}

// Operands in their plain form separated by spaces, ended by a line feed.
template <class... A>
std::string Sprintln(const A&... args) {
  if constexpr (sizeof...(A) == 0) {
    return "\n";
  } else {
    const gofmt::Arg list[] = {gofmt::MakeArg(args)...};
    return gofmt::Print(list, sizeof...(A), true, true);
  }
}

// An error whose message is formatted as Sprintf does. With "%w" in the format,
// the error takes the code of the first `Error` argument, so callers can still
// tell a wrapped end-of-stream or time-out apart.
template <class... A>
Error Errorf(std::string_view format, const A&... args) {
  ErrorCode code = ErrorCode::kOther;
  if (format.find("%w") != std::string_view::npos) {
    bool found = false;
    auto pick = [&](const auto& a) {
      if constexpr (std::is_same_v<std::decay_t<decltype(a)>, Error>) {
        if (!found && a) {
          code = a.code();
          found = true;
        }
      }
    };
    (pick(args), ...);
  }
  return Error::New(code, Sprintf(format, args...));
}

}  // namespace tq

// A decoder for typed record streams in Go's `encoding/gob` encoding.
//
// The capture agent writes its samples with Go's standard encoder; this reads
// them without a Go runtime. A stream is a sequence of messages, each an
// unsigned byte count followed by a signed type id: a negative id defines
// that type (a wireType: struct, slice, array, map or an opaque marshaler),
// a non-negative id carries one value of an already defined type. Values are
// returned as a generic `Value` tree; callers map it onto their own records
// by field name (see query_sample.h).
//
// The input is hostile until proven otherwise: every length and count is
// checked against what is left of its message, messages are capped, the
// number of type definitions, the nesting depth and the number of values
// materialised per message are limited, buffers grow only as bytes arrive,
// and every loop consumes input. Failures are returned, never thrown; the
// first one is sticky (the stream is out of step after it).
//
// Not supported (a clear error, as Go gives): interface values are read
// only as far as the sample record needs them: a nil interface, or a
// concrete value of string kind; any other concrete value is skipped by its
// byte count and reported by name only. Opaque marshaler payloads
// (GobEncoder, BinaryMarshaler, TextMarshaler) are returned as raw bytes.
//
// One Decoder per stream, used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.h"

namespace tq::gob {

// Where the decoder's bytes come from (a socket, a file, a string). `Read`
// returns between 1 and n bytes, ErrEOF() at the end of the stream, or an
// error; the decoder never asks for n == 0.
class Source {
 public:
  virtual ~Source() = default;
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
};

// A Source over bytes held in memory (tests, fuzzing). Reads at most
// `chunk` bytes per call, so tests can feed a stream in pieces.
class StringSource : public Source {
 public:
  explicit StringSource(std::string data, size_t chunk = SIZE_MAX) : data_(std::move(data)), chunk_(chunk) {}
  Result<size_t> Read(char* buf, size_t n) override;

 private:
  std::string data_;
  size_t pos_ = 0;
  size_t chunk_;
};

using TypeId = int64_t;

// Ids the format predefines; user types start above kFirstUserId.
inline constexpr TypeId kBoolId = 1;
inline constexpr TypeId kIntId = 2;
inline constexpr TypeId kUintId = 3;
inline constexpr TypeId kFloatId = 4;
inline constexpr TypeId kBytesId = 5;
inline constexpr TypeId kStringId = 6;
inline constexpr TypeId kComplexId = 7;
inline constexpr TypeId kInterfaceId = 8;
inline constexpr TypeId kFirstUserId = 64;

enum class Kind : uint8_t {
  kBool,
  kInt,
  kUint,
  kFloat,
  kBytes,
  kString,
  kComplex,
  kInterface,
  kArray,
  kSlice,
  kStruct,
  kMap,
  kOpaque,  // a marshaler's payload: a byte string
};

struct FieldType {
  std::string name;
  TypeId id = 0;
};

// A type as the sender described it. Element, key and field ids may name
// types defined later in the stream; they are resolved when a value needs them.
struct WireType {
  Kind kind = Kind::kStruct;
  std::string name;
  TypeId elem = 0;                // array, slice, map
  TypeId key = 0;                 // map
  int64_t len = 0;                // array
  std::vector<FieldType> fields;  // struct
};

struct NamedValue;

// One decoded value. Only the members of its kind are set.
struct Value {
  Kind kind = Kind::kStruct;
  TypeId type = 0;
  bool b = false;
  int64_t i = 0;
  uint64_t u = 0;
  double f = 0;     // float; the real part of a complex
  double imag = 0;  // complex
  // string, []byte, opaque payload; for an interface, the concrete type's
  // name (empty: a nil interface).
  std::string bytes;
  // array and slice elements; a map's keys and values alternating; for an
  // interface holding a string, that one string value (otherwise empty).
  std::vector<Value> elems;
  // A struct's fields as sent (zero fields are not sent), in field order.
  // The names point into the decoder's type table and live as long as it.
  std::vector<NamedValue> fields;

  // The struct field `name`, or nullptr when it was not sent.
  const Value* Field(std::string_view name) const;
};

// A struct field as sent (a struct, not a pair: the element type of a
// vector inside Value may be incomplete there, a pair's member may not).
struct NamedValue {
  std::string_view name;
  Value value;
};

struct Limits {
  size_t max_message = 8u << 20;  // bytes of one message
  size_t max_types = 1024;        // type definitions per stream
  int max_depth = 32;             // nested structs, slices, maps, interfaces
  size_t max_values = 1u << 18;   // values materialised from one message
};

class Decoder {
 public:
  // Decides, by name, whether a struct field is materialised; fields refused
  // are skipped by their wire type. The default keeps every field.
  using FieldFilter = std::function<bool(std::string_view name)>;

  explicit Decoder(Source& source, Limits limits = {}, FieldFilter keep = nullptr);

  // Reads messages until one carries a value, absorbing type definitions on
  // the way. ErrEOF() (code kEOF) when the stream ends cleanly between
  // messages; kUnexpectedEOF when it ends inside one.
  Result<Value> Next();

  // The definition of a type id seen so far (user types only), or nullptr.
  const WireType* Type(TypeId id) const;

 private:
  class Reader;

  Error ReadMessage();
  Error DefineType(Reader& r, TypeId id);
  Error DecodeValue(Reader& r, TypeId id, Value* out, int depth);
  Error DecodeInterface(Reader& r, Value* out, int depth);
  Error Count();  // charges one materialised value
  Result<const WireType*> Lookup(TypeId id) const;

  Source& source_;
  Limits limits_;
  FieldFilter keep_;
  std::unordered_map<TypeId, WireType> types_;
  std::vector<char> in_;  // bytes read ahead from the source
  size_t in_pos_ = 0;
  size_t in_end_ = 0;
  std::string msg_;  // the current message
  size_t values_ = 0;
  Error err_;
};

}  // namespace tq::gob

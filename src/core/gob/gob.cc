/*
 * Turns a byte stream into Value trees, one message at a time. Next has ReadMessage collect a
 * whole message in msg_, then reads it through a bounded Reader: a negative id goes to DefineType,
 * which fills types_, and any other id goes to DecodeValue, which recurses by the stored type.
 * DecodeInterface can meet both definitions and a value inside one message. A null output means
 * that the value is walked but not kept, so skipping and decoding share one path. The first error
 * is stored in err_ and ends the stream.
 */
#include "core/gob/gob.h"

#include <algorithm>
#include <array>
#include <bit>
#include <climits>
#include <cstring>

namespace tq::gob {
namespace {

constexpr size_t kReadAhead = 64 << 10;
// Applied after the check against the bytes left, so a long name can fail either way.
constexpr size_t kMaxInterfaceName = 1024;

Error Fail(std::string message) { return Error::New(ErrorCode::kInvalid, "gob: " + std::move(message)); }
Error Truncated() { return Error::New(ErrorCode::kUnexpectedEOF, "unexpected EOF"); }
Error BadUint() { return Fail("encoded unsigned integer out of range"); }
Error BadType() { return Fail("unknown type id or corrupted data"); }
Error BadField() { return Fail("bad data: field numbers out of bounds"); }

// The types every stream knows without a definition.
const std::array<WireType, 9>& Builtins() {
  static const std::array<WireType, 9> kBuiltins = [] {
    std::array<WireType, 9> b;
    const std::pair<Kind, const char*> kinds[] = {
        {Kind::kBool, "bool"},       {Kind::kInt, "int"},
        {Kind::kUint, "uint"},       {Kind::kFloat, "float"},
        {Kind::kBytes, "[]byte"},    {Kind::kString, "string"},
        {Kind::kComplex, "complex"}, {Kind::kInterface, "interface"},
    };
    // Ids start at 1, so entry i goes to slot i + 1 and the id indexes the table directly. Slot 0
    // is a filler that Type does not hand out.
    for (size_t i = 0; i < std::size(kinds); ++i) {
      b[i + 1].kind = kinds[i].first;
      b[i + 1].name = kinds[i].second;
    }
    return b;
  }();
  return kBuiltins;
}

}  // namespace

Result<size_t> StringSource::Read(char* buf, size_t n) {
  if (pos_ >= data_.size()) return ErrEOF();
  const size_t take = std::min({n, chunk_, data_.size() - pos_});
  std::memcpy(buf, data_.data() + pos_, take);
  pos_ += take;
  return take;
}

const Value* Value::Field(std::string_view name) const {
  for (const auto& [n, v] : fields) {
    if (n == name) return &v;
  }
  return nullptr;
}

// Reads the primitives of one message. Every read is bounded by what is left.
class Decoder::Reader {
 public:
  Reader(const char* p, size_t n) : p_(p), end_(p + n) {}

  size_t left() const { return static_cast<size_t>(end_ - p_); }
  const char* pos() const { return p_; }
  // Moves without a check; callers compare n with left() first.
  void Skip(size_t n) { p_ += n; }

  // Values below 128 are a single byte. Otherwise the first byte holds the negated count of the
  // big-endian bytes that follow: fe 01 2c gives 256 - 254 = 2 bytes, and 0x012c is 300.
  Error Uint(uint64_t* v) {
    if (p_ == end_) return Truncated();
    const uint8_t b = static_cast<uint8_t>(*p_++);
    if (b < 0x80) {
      *v = b;
      return {};
    }
    const size_t n = 256 - b;  // the byte count, negated
    if (n > 8) return BadUint();
    if (n > left()) {
      return Fail("invalid uint data length " + std::to_string(n) + ": exceeds input size " + std::to_string(left()));
    }
    uint64_t x = 0;
    for (size_t i = 0; i < n; ++i) x = x << 8 | static_cast<uint8_t>(*p_++);
    *v = x;
    return {};
  }

  // Shifts the sign bit out and complements the rest when it was set: 5 has the low bit set, 5 >>
  // 1 is 2, and ~2 is -3. No separate negation is needed, so INT64_MIN fits too.
  Error Int(int64_t* v) {
    uint64_t u = 0;
    TQ_RETURN_IF_ERROR(Uint(&u));
    // The sign travels in the low bit; negative values are complemented.
    *v = (u & 1) ? static_cast<int64_t>(~(u >> 1)) : static_cast<int64_t>(u >> 1);
    return {};
  }

  Error Float(double* v) {
    uint64_t u = 0;
    TQ_RETURN_IF_ERROR(Uint(&u));
    // Floats are sent byte-reversed so that the common small exponents and
    // short mantissas leave the low bytes zero and the integer short.
    *v = std::bit_cast<double>(__builtin_bswap64(u));
    return {};
  }

  // A counted byte string; `out` may be null to skip it.
  Error Bytes(std::string* out, const char* what) {
    uint64_t n = 0;
    TQ_RETURN_IF_ERROR(Uint(&n));
    // The length is compared as a full 64-bit number before it touches the pointer, so a huge
    // value cannot wrap p_ past end_.
    if (n > left()) return Fail(std::string(what) + " data too long for buffer: " + std::to_string(n));
    if (out != nullptr) out->assign(p_, n);
    p_ += n;
    return {};
  }

  // A count of items that each take at least `min_bytes` of the message.
  Error Count(uint64_t* n, size_t min_bytes, const char* what) {
    TQ_RETURN_IF_ERROR(Uint(n));
    // Dividing what is left avoids the overflow that multiplying the count could cause. With 9
    // bytes left and 2 per map entry, 4 entries pass and 5 fail. Loops that trust the count are
    // therefore bounded by the message size.
    if (*n > left() / min_bytes) {
      return Fail(std::string("decoding ") + what + ": length exceeds input size (" + std::to_string(*n) +
                  " elements)");
    }
    return {};
  }

  // Walks the field deltas of a struct with `nfields` fields, calling
  // visit(field index) for each field sent, until the terminating 0.
  template <class F>
  Error Struct(size_t nfields, F&& visit) {
    // Starting at -1 makes a first delta of 1 select field 0.
    int64_t field = -1;
    for (;;) {
      uint64_t delta = 0;
      TQ_RETURN_IF_ERROR(Uint(&delta));
      if (delta == 0) return {};
      // The right side is the number of fields still ahead. With 4 fields and field 1 just read,
      // deltas 1 and 2 pass and 3 fails. A type without fields leaves 0, so only the terminator is
      // accepted. Checking before the addition also keeps field from overflowing.
      if (delta > static_cast<uint64_t>(static_cast<int64_t>(nfields) - 1 - field)) return BadField();
      field += static_cast<int64_t>(delta);
      TQ_RETURN_IF_ERROR(visit(static_cast<size_t>(field)));
    }
  }

 private:
  const char* p_;
  const char* end_;
};

// The source is held by reference and must outlive the decoder. The read-ahead buffer is allocated
// once here and keeps its size.
Decoder::Decoder(Source& source, Limits limits, FieldFilter keep)
    : source_(source), limits_(limits), keep_(std::move(keep)), in_(kReadAhead) {}

const WireType* Decoder::Type(TypeId id) const {
  // Ids 1 to 8 are answered from the shared table. Zero, negative and unassigned ids fall through
  // to the map and give nullptr.
  if (id > 0 && id < static_cast<TypeId>(Builtins().size())) return &Builtins()[id];
  auto it = types_.find(id);
  return it == types_.end() ? nullptr : &it->second;
}

Result<const WireType*> Decoder::Lookup(TypeId id) const {
  const WireType* t = Type(id);
  if (t == nullptr) return BadType();
  return t;
}

// Fills msg_ with the body of the next message, without its length prefix. Bytes read beyond it
// stay in in_ between in_pos_ and in_end_ for the next call.
Error Decoder::ReadMessage() {
  auto next_byte = [this](uint8_t* b, bool at_start) -> Error {
    if (in_pos_ == in_end_) {
      Result<size_t> n = source_.Read(in_.data(), in_.size());
      // The end of the source is a normal end only before the first byte of a message; later it
      // means a message was cut short. Other errors pass through unchanged.
      if (!n.ok()) return (!at_start && n.error().Is(ErrorCode::kEOF)) ? Truncated() : n.error();
      in_pos_ = 0;
      in_end_ = std::min(*n, in_.size());
      // Without this, a source that reports success with no bytes would make the line below read a
      // stale byte and push in_pos_ past in_end_.
      if (in_end_ == 0) return Fail("source returned no bytes");
    }
    *b = static_cast<uint8_t>(in_[in_pos_++]);
    return {};
  };

  uint8_t b = 0;
  TQ_RETURN_IF_ERROR(next_byte(&b, true));
  uint64_t n = b;
  if (b >= 0x80) {
    const size_t width = 256 - b;
    if (width > 8) return BadUint();
    n = 0;
    for (size_t i = 0; i < width; ++i) {
      TQ_RETURN_IF_ERROR(next_byte(&b, false));
      n = n << 8 | b;
    }
  }
  // Checked before any body byte is stored. Zero is refused because even the smallest message
  // needs a type id.
  if (n == 0 || n > limits_.max_message) {
    return Fail("invalid message length " + std::to_string(n) + " (limit " + std::to_string(limits_.max_message) + ")");
  }
  // Do not keep a large buffer alive for a connection that sends small messages.
  if (msg_.capacity() > (1u << 20) && n < (1u << 20)) std::string().swap(msg_);
  msg_.clear();
  // The buffer grows by what has arrived, not by the announced length, so a short stream that
  // claims a large message does not cause a large allocation.
  while (msg_.size() < n) {
    if (in_pos_ == in_end_) {
      // The refill also consumes one byte, which has to be appended here or it would be lost. The
      // rest of the refill is then copied in bulk on the next turn.
      TQ_RETURN_IF_ERROR(next_byte(&b, false));
      msg_.push_back(static_cast<char>(b));
      continue;
    }
    const size_t take = std::min<uint64_t>(n - msg_.size(), in_end_ - in_pos_);
    msg_.append(in_.data() + in_pos_, take);
    in_pos_ += take;
  }
  return {};
}

Result<Value> Decoder::Next() {
  if (err_) return err_;
  for (;;) {
    // The value budget is per message, so it restarts here, while the type table carries on
    // through the stream.
    values_ = 0;
    Error err = ReadMessage();
    if (err) {
      err_ = err;
      return err;
    }
    Reader r(msg_.data(), msg_.size());
    int64_t id = 0;
    err = r.Int(&id);
    if (!err && id < 0) {
      // INT64_MIN has no positive counterpart, so negating it would overflow; it is turned away
      // before the sign is changed.
      err = id == INT64_MIN ? BadType() : DefineType(r, -id);
      if (!err && r.left() > 0) err = Fail("extra data in buffer");
      if (!err) continue;
    }
    Value v;
    if (!err) {
      Result<const WireType*> t = Lookup(id);
      err = t.error();
      if (!err && (*t)->kind != Kind::kStruct) {
        // A value that is not a struct travels as a struct of one field.
        uint64_t delta = 0;
        err = r.Uint(&delta);
        // The single field has index 0 and the delta carries no information, so anything but 0
        // means the stream is out of step.
        if (!err && delta != 0) err = Fail("decode: corrupted data: non-zero delta for singleton");
      }
    }
    if (!err) err = DecodeValue(r, id, &v, 0);
    // A value must use up its message exactly; leftover bytes show that the type and the data
    // disagree.
    if (!err && r.left() > 0) err = Fail("extra data in buffer");
    if (err) {
      err_ = err;
      return err;
    }
    return v;
  }
}

Error Decoder::DefineType(Reader& r, TypeId id) {
  // Refuses ids below 64, which covers the built-in ones, and any id already in the table. Since
  // entries are not replaced, pointers to them keep their meaning.
  if (id < kFirstUserId || types_.count(id) != 0) return Fail("duplicate type received");
  if (types_.size() >= limits_.max_types) {
    return Fail("too many type definitions (limit " + std::to_string(limits_.max_types) + ")");
  }
  WireType t;
  // The definition is a struct of alternatives of which exactly one may be sent. Counting visits
  // catches both none and several.
  int variants = 0;

  auto common = [&](size_t index) -> Error {  // CommonType{Name string; Id int}
    if (index == 0) return r.Bytes(&t.name, "string");
    int64_t ignored = 0;
    // The id repeated inside the definition is read to stay in step but dropped; the id from the
    // message header is the key.
    return r.Int(&ignored);
  };
  auto field_type = [&](FieldType& f) {
    return r.Struct(2, [&](size_t index) -> Error {
      if (index == 0) return r.Bytes(&f.name, "string");
      return r.Int(&f.id);
    });
  };

  // wireType{ArrayT, SliceT, StructT, MapT, GobEncoderT, BinaryMarshalerT, TextMarshalerT}
  Error err = r.Struct(7, [&](size_t variant) -> Error {
    ++variants;
    switch (variant) {
      case 0:  // arrayType{CommonType; Elem typeId; Len int}
        t.kind = Kind::kArray;
        return r.Struct(3, [&](size_t index) -> Error {
          if (index == 0) return r.Struct(2, common);
          return r.Int(index == 1 ? &t.elem : &t.len);
        });
      case 1:  // sliceType{CommonType; Elem typeId}
        t.kind = Kind::kSlice;
        return r.Struct(2, [&](size_t index) -> Error {
          if (index == 0) return r.Struct(2, common);
          return r.Int(&t.elem);
        });
      case 2:  // structType{CommonType; Field []*fieldType}
        t.kind = Kind::kStruct;
        return r.Struct(2, [&](size_t index) -> Error {
          if (index == 0) return r.Struct(2, common);
          uint64_t n = 0;
          // Each field takes at least its terminating 0, hence a minimum of one byte per entry.
          TQ_RETURN_IF_ERROR(r.Count(&n, 1, "field list"));
          for (uint64_t i = 0; i < n; ++i) TQ_RETURN_IF_ERROR(field_type(t.fields.emplace_back()));
          return Error();
        });
      case 3:  // mapType{CommonType; Key typeId; Elem typeId}
        t.kind = Kind::kMap;
        return r.Struct(3, [&](size_t index) -> Error {
          if (index == 0) return r.Struct(2, common);
          return r.Int(index == 1 ? &t.key : &t.elem);
        });
      default:  // gobEncoderType{CommonType}: the payload is an opaque byte string
        t.kind = Kind::kOpaque;
        return r.Struct(1, common);
    }
  });
  if (err) return err;
  if (variants != 1) return Fail("bad wire type for type id " + std::to_string(id));
  // Stored only once the whole definition has been read, so a failed one leaves no partial type.
  // DecodeValue holds pointers to types while nested interfaces add more; an unordered_map keeps
  // its elements in place when it grows, and a container that moves them would leave those
  // pointers dangling.
  types_.emplace(id, std::move(t));
  return {};
}

Error Decoder::Count() {
  // Exactly max_values values are allowed; the next one fails.
  if (++values_ > limits_.max_values) {
    return Fail("too many values in one message (limit " + std::to_string(limits_.max_values) + ")");
  }
  return {};
}

// Reads one value of type id into out, or just past it when out is null. The outermost value has
// depth 0, so with the default limit depth 32 still passes and 33 fails. That bounds the recursion
// for types that contain themselves.
Error Decoder::DecodeValue(Reader& r, TypeId id, Value* out, int depth) {
  if (depth > limits_.max_depth) return Fail("nesting too deep (limit " + std::to_string(limits_.max_depth) + ")");
  TQ_ASSIGN_OR_RETURN(const WireType* t, Lookup(id));
  // Skipped values are not charged, because they take no memory in the result.
  if (out != nullptr) {
    TQ_RETURN_IF_ERROR(Count());
    out->kind = t->kind;
    out->type = id;
  }
  Value scratch;
  // When skipping, numbers are still decoded into the scratch value to move the reader along,
  // while strings and elements are not stored.
  Value& v = out != nullptr ? *out : scratch;
  switch (t->kind) {
    case Kind::kBool: {
      uint64_t u = 0;
      TQ_RETURN_IF_ERROR(r.Uint(&u));
      v.b = u != 0;
      return {};
    }
    case Kind::kInt:
      return r.Int(&v.i);
    case Kind::kUint:
      return r.Uint(&v.u);
    case Kind::kFloat:
      return r.Float(&v.f);
    case Kind::kComplex:
      TQ_RETURN_IF_ERROR(r.Float(&v.f));
      return r.Float(&v.imag);
    case Kind::kBytes:
    case Kind::kOpaque:
      return r.Bytes(out != nullptr ? &v.bytes : nullptr, "[]uint8");
    case Kind::kString:
      return r.Bytes(out != nullptr ? &v.bytes : nullptr, "string");
    case Kind::kInterface:
      return DecodeInterface(r, out, depth + 1);
    case Kind::kArray:
    case Kind::kSlice: {
      uint64_t n = 0;
      TQ_RETURN_IF_ERROR(r.Count(&n, 1, t->kind == Kind::kArray ? "array" : "slice"));
      // A negative declared length becomes a huge unsigned number here and cannot equal a count
      // that passed the check above.
      if (t->kind == Kind::kArray && n != static_cast<uint64_t>(t->len)) return Fail("length mismatch in decodeArray");
      for (uint64_t i = 0; i < n; ++i) {
        // The pointer into elems is used only during this call. The next emplace_back may move the
        // elements, so it must not be kept.
        TQ_RETURN_IF_ERROR(DecodeValue(r, t->elem, out != nullptr ? &v.elems.emplace_back() : nullptr, depth + 1));
      }
      return {};
    }
    case Kind::kMap: {
      uint64_t n = 0;
      TQ_RETURN_IF_ERROR(r.Count(&n, 2, "map"));
      for (uint64_t i = 0; i < n; ++i) {
        TQ_RETURN_IF_ERROR(DecodeValue(r, t->key, out != nullptr ? &v.elems.emplace_back() : nullptr, depth + 1));
        TQ_RETURN_IF_ERROR(DecodeValue(r, t->elem, out != nullptr ? &v.elems.emplace_back() : nullptr, depth + 1));
      }
      return {};
    }
    case Kind::kStruct:
      return r.Struct(t->fields.size(), [&](size_t index) -> Error {
        const FieldType& f = t->fields[index];
        Value* dst = nullptr;
        // A refused field passes null down, which skips everything beneath it without consulting
        // the filter's answer again. The stored name is a view of the type's own string, not a
        // copy.
        if (out != nullptr && (!keep_ || keep_(f.name))) dst = &v.fields.emplace_back(NamedValue{f.name, Value()}).value;
        return DecodeValue(r, f.id, dst, depth + 1);
      });
  }
  return BadType();
}

Error Decoder::DecodeInterface(Reader& r, Value* out, int depth) {
  if (depth > limits_.max_depth) return Fail("nesting too deep (limit " + std::to_string(limits_.max_depth) + ")");
  uint64_t n = 0;
  TQ_RETURN_IF_ERROR(r.Uint(&n));
  if (n > r.left()) {
    return Fail("invalid type name length " + std::to_string(n) + ": exceeds input size " + std::to_string(r.left()));
  }
  // The output already has the interface kind, so its empty bytes mark it as nil.
  if (n == 0) return {};  // a nil interface
  if (n > kMaxInterfaceName) return Fail("name too long (" + std::to_string(n) + " bytes)");
  if (out != nullptr) out->bytes.assign(r.pos(), n);
  r.Skip(n);

  // The concrete type's id, possibly after definitions of the types it needs,
  // each followed by a byte count that is of no use here.
  int64_t id = 0;
  // An interface may bring definitions of its own, which join the stream's table and count towards
  // its limit. The loop ends at the first non-negative id, the concrete type.
  for (;;) {
    TQ_RETURN_IF_ERROR(r.Int(&id));
    if (id >= 0) break;
    if (id == INT64_MIN) return BadType();
    TQ_RETURN_IF_ERROR(DefineType(r, -id));
    if (r.left() > 0) {
      uint64_t ignored = 0;
      TQ_RETURN_IF_ERROR(r.Uint(&ignored));
    }
  }
  TQ_ASSIGN_OR_RETURN(const WireType* t, Lookup(id));
  uint64_t len = 0;
  TQ_RETURN_IF_ERROR(r.Uint(&len));
  if (len > r.left()) {
    return Fail("invalid interface value length " + std::to_string(len) + ": exceeds input size " +
                std::to_string(r.left()));
  }
  // The value gets its own reader, limited to its announced length, and the outer reader jumps
  // over it at once. Whatever happens inside, the outer position stays right.
  Reader value(r.pos(), len);
  r.Skip(len);
  // Only a string is taken out; other concrete values are passed over by
  // their length.
  if (out == nullptr || t->kind != Kind::kString) return {};
  uint64_t delta = 0;
  TQ_RETURN_IF_ERROR(value.Uint(&delta));
  if (delta != 0) return Fail("decode: corrupted data: non-zero delta for singleton");
  Value& s = out->elems.emplace_back();
  TQ_RETURN_IF_ERROR(Count());
  s.kind = Kind::kString;
  s.type = id;
  return value.Bytes(&s.bytes, "string");
}

}  // namespace tq::gob

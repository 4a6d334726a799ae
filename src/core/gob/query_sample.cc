/*
 * Turns each struct value read from a gob stream into a QuerySample. The stream decoder gets a
 * name filter, so it materialises just the listed fields; a Mapper built for that one record then
 * copies them by name, descending into the rules, the explain error and the internal map. While it
 * walks, the Mapper tracks the current record and field so that type errors can name them. A
 * mapping error is stored and returned by later calls, without reading further.
 */
#include "core/gob/query_sample.h"

#include <cstdint>
#include <limits>
#include <span>
#include <string_view>

namespace tq::gob {
namespace {

using api_client::QuerySample;

// The sample record's field names, and those of the records inside it; any
// other field is skipped without being materialised.
constexpr std::string_view kSampleFields[] = {
    "Query", "Database",    "User",         "Origin",       "ApplicationName", "Host",
    "Ts",    "Latency",     "Text",         "Truncated",    "SampleError",     "SampleWarnings",
    "Plan",  "FailedRules", "ExplainError", "ConnectionId", "Internal",        "TextEmptyReason",
};
constexpr std::string_view kNestedFields[] = {"Id", "Message", "Code", "CodeStr"};

bool In(std::string_view name, std::span<const std::string_view> names) {
  for (std::string_view n : names) {
    if (n == name) return true;
  }
  return false;
}

// The filter sees a bare name and not the record around it, so a top-level field called "Id" is
// decoded too and then ignored by Sample. A new field needs both an entry in these lists and a
// branch in the Mapper.
bool Known(std::string_view name) { return In(name, kSampleFields) || In(name, kNestedFields); }

// Assigns one received field to its local member, checking the kinds match
// the way Go's decoder checks types.
class Mapper {
 public:
  explicit Mapper(const Decoder& dec) : dec_(dec) {}

  Error Sample(const Value& v, QuerySample& s) {
    const WireType* t = dec_.Type(v.type);
    if (t == nullptr || t->kind != Kind::kStruct || v.kind != Kind::kStruct) {
      return Error::New(ErrorCode::kInvalid,
                        "gob: type mismatch in decoder: want struct type QuerySample; got non-struct");
    }
    // The match is made on the type definition, not on the fields present: gob omits zero values,
    // so a sample with every field zero arrives empty and is still valid. Nested names do not
    // count here.
    bool matched = false;
    for (const FieldType& f : t->fields) matched = matched || In(f.name, kSampleFields);
    if (!matched) {
      return Error::New(ErrorCode::kInvalid, "gob: type mismatch: no fields matched compiling decoder for QuerySample");
    }
    for (const auto& [name, fv] : v.fields) {
      // Set again for each field because the nested mappers overwrite both; after ExplainError,
      // owner_ still holds that record's type name.
      owner_ = t->name;
      field_ = name;
      Error err;
      if (name == "Query")
        err = Uint(fv, s.Query, "uint64");
      else if (name == "Database")
        err = Str(fv, s.Database);
      else if (name == "User")
        err = Str(fv, s.User);
      else if (name == "Origin")
        err = Str(fv, s.Origin);
      else if (name == "ApplicationName")
        err = Str(fv, s.ApplicationName);
      else if (name == "Host")
        err = Uint(fv, s.Host, "uint64");
      else if (name == "Ts")
        err = Uint(fv, s.Ts, "uint32");
      else if (name == "Latency")
        err = Float(fv, s.Latency);
      else if (name == "Text")
        err = Str(fv, s.Text);
      else if (name == "Truncated")
        err = Bool(fv, s.Truncated);
      else if (name == "SampleError")
        err = Str(fv, s.SampleError);
      else if (name == "SampleWarnings")
        err = Uint(fv, s.SampleWarnings, "uint32");
      else if (name == "Plan")
        err = Plan(fv, s);
      else if (name == "FailedRules")
        err = Rules(fv, s.FailedRules);
      else if (name == "ExplainError")
        err = Explain(fv, s.ExplainError.emplace());
      else if (name == "ConnectionId")
        err = Str(fv, s.ConnectionId);
      else if (name == "Internal")
        err = Internal(fv, s.Internal);
      else if (name == "TextEmptyReason")
        err = Str(fv, s.TextEmptyReason);
      // A name that matched no branch leaves err empty and is passed over. On an error the
      // half-filled sample is discarded by Next.
      TQ_RETURN_IF_ERROR(err);
    }
    return {};
  }

 private:
  // Relies on owner_ and field_ being current. A Ts sent as a string in a type named QuerySample
  // reads "gob: wrong type (uint32) for received field QuerySample.Ts".
  Error Wrong(std::string_view local) const {
    return Error::New(ErrorCode::kInvalid, "gob: wrong type (" + std::string(local) + ") for received field " +
                                               std::string(owner_) + "." + std::string(field_));
  }

  // string and []byte are both byte strings here.
  Error Str(const Value& v, std::string& dst) const {
    if (v.kind != Kind::kString && v.kind != Kind::kBytes) return Wrong("string");
    dst = v.bytes;
    return {};
  }
  template <class U>
  Error Uint(const Value& v, U& dst, std::string_view local) const {
    if (v.kind != Kind::kUint) return Wrong(local);
    // Compared before narrowing: for a 32-bit destination 4294967296 would otherwise be stored as
    // 0. With a 64-bit destination the test cannot fail.
    if (v.u > std::numeric_limits<U>::max()) {
      return Error::New(ErrorCode::kInvalid, "value for \"" + std::string(field_) + "\" out of range");
    }
    dst = static_cast<U>(v.u);
    return {};
  }
  Error Int(const Value& v, int64_t& dst) const {
    if (v.kind != Kind::kInt) return Wrong("int64");
    dst = v.i;
    return {};
  }
  Error Float(const Value& v, double& dst) const {
    if (v.kind != Kind::kFloat) return Wrong("float64");
    dst = v.f;
    return {};
  }
  Error Bool(const Value& v, bool& dst) const {
    if (v.kind != Kind::kBool) return Wrong("bool");
    dst = v.b;
    return {};
  }
  Error Plan(const Value& v, QuerySample& s) const {
    if (v.kind != Kind::kInterface) return Wrong("interface {}");
    // The bytes are wrapped as a JSON string and not parsed, so {"plan":1} stays text. An
    // interface without an element leaves Plan unset.
    if (!v.elems.empty()) s.Plan = nlohmann::json(v.elems.front().bytes);
    return {};
  }
  // owner_ changes after the kind check, so a value that is not a struct is reported under the
  // outer record and field.
  Error Struct(const Value& v, std::string_view local) {
    if (v.kind != Kind::kStruct) return Wrong(local);
    const WireType* t = dec_.Type(v.type);
    owner_ = t != nullptr ? std::string_view(t->name) : std::string_view();
    return {};
  }
  Error Rules(const Value& v, std::vector<api_client::RuleResult>& dst) {
    if (v.kind != Kind::kSlice && v.kind != Kind::kArray) return Wrong("[]RuleResult");
    dst.reserve(v.elems.size());  // bounded by the values already decoded
    // Saved because each element replaces owner_ and field_. Restoring them after every element
    // lets a later element of the wrong kind be reported against the list field itself.
    const std::string_view owner = owner_, field = field_;
    for (const Value& e : v.elems) {
      TQ_RETURN_IF_ERROR(Struct(e, "RuleResult"));
      // Fields the element lacks keep their defaults, so a rule sent with just an Id has an empty
      // Message.
      api_client::RuleResult& rule = dst.emplace_back();
      for (const auto& [name, fv] : e.fields) {
        field_ = name;
        if (name == "Id")
          TQ_RETURN_IF_ERROR(Str(fv, rule.Id));
        else if (name == "Message")
          TQ_RETURN_IF_ERROR(Str(fv, rule.Message));
      }
      owner_ = owner;
      field_ = field;
    }
    return {};
  }
  // Leaves owner_ and field_ changed on return, which works because Sample sets both before its
  // next field. The caller has already emplaced dst, so a record with no fields still counts as
  // present.
  Error Explain(const Value& v, api_client::ExplainError& dst) {
    TQ_RETURN_IF_ERROR(Struct(v, "ExplainError"));
    for (const auto& [name, fv] : v.fields) {
      field_ = name;
      if (name == "Code")
        TQ_RETURN_IF_ERROR(Int(fv, dst.Code));
      else if (name == "CodeStr")
        TQ_RETURN_IF_ERROR(Str(fv, dst.CodeStr));
      else if (name == "Message")
        TQ_RETURN_IF_ERROR(Str(fv, dst.Message));
    }
    return {};
  }
  Error Internal(const Value& v, std::map<std::string, std::string>& dst) const {
    if (v.kind != Kind::kMap) return Wrong("map[string][]uint8");
    // Map elements lie flat as key, value, key, value, so two pairs give four elements. The i + 1
    // bound keeps the value access inside the vector, and a repeated key keeps its last value.
    for (size_t i = 0; i + 1 < v.elems.size(); i += 2) {
      const Value& k = v.elems[i];
      const Value& e = v.elems[i + 1];
      if (k.kind != Kind::kString || (e.kind != Kind::kBytes && e.kind != Kind::kString)) {
        return Wrong("map[string][]uint8");
      }
      dst[k.bytes] = e.bytes;
    }
    return {};
  }

  // owner_ and field_ borrow their text from the decoder's types and the value being mapped, so a
  // Mapper must not be used after either is gone.
  const Decoder& dec_;
  std::string_view owner_;
  std::string_view field_;
};

}  // namespace

QuerySampleDecoder::QuerySampleDecoder(Source& source, Limits limits) : dec_(source, limits, Known) {}

Result<QuerySample> QuerySampleDecoder::Next() {
  if (err_) return err_;
  Result<Value> v = dec_.Next();
  if (!v.ok()) return v.error();
  QuerySample s;
  // A fresh Mapper per record carries no names over from the previous one.
  if (Error err = Mapper(dec_).Sample(*v, s)) {
    err_ = err;
    return err;
  }
  return s;
}

}  // namespace tq::gob

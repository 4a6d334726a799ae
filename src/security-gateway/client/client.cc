/*
 * Sends batches of query samples to the gateway as one JSON POST and turns the answer into
 * identifiers and counts. SaveSamples checks the plans, writes the list through WriteJson and goes
 * through Client::makeRequest, which reads the base address anew for each call. Decode then fills
 * a SaveSamplesResponse, keeping the fields that fit and reporting the first mismatch. The base
 * address is process-wide state behind one mutex, so a change reaches existing clients too.
 */
#include "security-gateway/client/client.h"

#include <mutex>

#include "api-client/json.h"

namespace tq::client {

namespace {

std::mutex g_base_mu;
// Allocated once and never freed, so the string outlives static destruction at exit. Hold
// g_base_mu while using the returned reference.
std::string& BaseSlot() {
  static auto* base = new std::string(kDefaultBaseURL);
  return *base;
}

Error TypeError(std::string_view what) {
  return Error::New("json: cannot unmarshal " + std::string(what) + " of SaveSamplesResponse");
}

// An absent or null key leaves *out untouched, so a count keeps its default of 0. A value written
// as 1.0 parses as a float and is refused.
Error DecodeInt(const nlohmann::json& v, std::string_view key, int64_t* out) {
  auto it = v.find(key);
  if (it == v.end() || it->is_null()) return Error();
  if (!it->is_number_integer()) return TypeError(key);
  *out = it->get<int64_t>();
  return Error();
}

}  // namespace

void SetBaseURL(std::string url) {
  std::lock_guard<std::mutex> lock(g_base_mu);
  BaseSlot() = std::move(url);
}

// Returns a copy taken under the lock, so a later SetBaseURL cannot change the text a request is
// using.
std::string BaseURL() {
  std::lock_guard<std::mutex> lock(g_base_mu);
  return BaseSlot();
}

Error RawJsonString::Validate() const { return empty() ? Error() : api_client::ValidateRawJson(json_); }

void RawJsonString::WriteJson(JsonWriter& w) const {
  if (empty()) {
    w.Null();
  } else {
    api_client::WriteRawJson(w, json_);
  }
}

void QuerySample::WriteJson(JsonWriter& w) const {
  w.BeginObject();
  w.Key("text").String(Text);
  w.Key("plan");
  Plan.WriteJson(w);
  w.Key("planErrMsg").String(PlanErrMsg);
  if (!TqSgID.empty()) w.Key("tqsgId").String(TqSgID);
  w.EndObject();
}

Error SaveSamplesResponse::Decode(const nlohmann::json& v) {
  if (v.is_null()) return Error();
  if (!v.is_object()) return Error::New("json: cannot unmarshal " + std::string(v.type_name()) + " into SaveSamplesResponse");
  Error first;
  if (auto it = v.find("hashes"); it != v.end() && !it->is_null()) {
    if (!it->is_array()) {
      first = TypeError("hashes");
    } else {
      // Elements of the wrong type are skipped and decoding goes on: ["a",5,"b"] leaves "a" and
      // "b" in SampleIds and returns an error naming hashes.
      for (const auto& id : *it) {
        if (id.is_string()) {
          SampleIds.push_back(id.get<std::string>());
        } else if (!first) {
          first = TypeError("hashes");
        }
      }
    }
  }
  // The counts are read even when hashes failed. With several mismatches, the error names the
  // earliest in the order hashes, known, queued, overload.
  for (auto [key, out] : {std::pair{"known", &Known}, std::pair{"queued", &Queued}, std::pair{"overload", &Overload}}) {
    if (Error err = DecodeInt(v, key, out); err && !first) first = err;
  }
  return first;
}

Client::Client(std::string token)
    : ClientBase(Flavor{kVersion, "sg-client does not follow HTTP redirects", false}, std::move(token), kUserAgent) {}

api_client::Reply Client::makeRequest(std::string_view method, std::string_view path,
                                      const std::map<std::string, std::string>& query, const api_client::Body& body,
                                      const api_client::Sink& result) {
  return ClientBase::makeRequest(BaseURL(), method, path, query, body, result).reply;
}

SaveSamplesReply QueriesService::SaveSamples(const std::vector<QuerySample>& samples) {
  SaveSamplesReply r;
  // One bad plan rejects the whole batch, valid samples included.
  for (const QuerySample& s : samples) {
    if (Error err = s.Plan.Validate()) {
      r.error = err;
      return r;
    }
  }
  SaveSamplesResponse answer;
  // This writer and the sink below capture samples and answer by reference, so both must stay
  // alive until makeRequest returns.
  const api_client::Body body = api_client::Body::Json([&samples](JsonWriter& w) {
    // An empty list is written as null, not [], and the call still goes on to makeRequest.
    if (samples.empty()) {
      w.Null();
      return;
    }
    w.BeginArray();
    for (const QuerySample& s : samples) s.WriteJson(w);
    w.EndArray();
  });
  // Assigns only the Reply base of r. The fields below are copied even after an error, so a partly
  // decoded answer still reaches the caller.
  static_cast<api_client::Reply&>(r) =
      c_.makeRequest("POST", "/queries/samples", {}, body,
                     api_client::Sink::Json([&answer](const nlohmann::json& v) { return answer.Decode(v); }));
  r.SampleIds = std::move(answer.SampleIds);
  r.Known = answer.Known;
  r.Queued = answer.Queued;
  r.Overload = answer.Overload;
  return r;
}

std::unique_ptr<Client> NewClient(std::string token) { return std::make_unique<Client>(std::move(token)); }

}  // namespace tq::client

/*
 * Turns a service call into at most one Client::makeRequest, handing over method, path, body and a
 * Sink for the answer. Body::Of takes a record, list or map, Body::Json runs a writer lambda, and
 * a plain Sink() is passed where the answer is not read. Otherwise the sink decodes the JSON
 * answer into a map during makeRequest, and the returned Reply is stored beside the value.
 * Masking, defaults and argument checks come before the request.
 */
#include "api-client/services.h"

#include "api-client/client.h"
#include "api-client/json.h"
#include "base/gofmt.h"
#include "base/strings.h"

namespace tq::api_client {

namespace {

// Passed by all calls here: the queries that exist, such as ?version=1, are written straight into
// the path.
const std::map<std::string, std::string> kNoQuery;

// Nothing is escaped, so a ? in rest starts the query, which ReportConfig relies on. Host 12,
// agent a and rest config give /hosts/12/agents/a/config.
std::string AgentPath(uint64_t host, std::string_view agent, std::string_view rest) {
  return Sprintf("/hosts/%d/agents/%s/%s", host, agent, rest);
}

// The sink keeps only the pointer, so the map must outlive the request.
Sink IntoStringMap(std::map<std::string, std::string>* out) {
  return Sink::Json([out](const nlohmann::json& v) { return DecodeStringMap(v, out); });
}

Error EmptyHostType() { return Error::New(ErrorCode::kInvalid, "empty host type"); }

}  // namespace

Reply AgentsService::CheckIn(uint64_t host, std::string_view agent, int64_t pid, std::string version, uint32_t started,
                             std::string sha, uint32_t ts, std::vector<AgentTaskStatus> tasks) {
  AgentStatus status;
  status.Pid = pid;
  status.Version = std::move(version);
  status.Started = started;
  status.Sha = std::move(sha);
  status.Ts = ts;
  status.Tasks = std::move(tasks);
  return c_.makeRequest("POST", AgentPath(host, agent, "checkin"), kNoQuery, Body::Of(status), Sink());
}

Reply AgentsService::PublishFeatures(uint64_t host, std::string_view agent, const std::vector<AgentFeature>& features) {
  return c_.makeRequest("POST", AgentPath(host, agent, "features"), kNoQuery, Body::Of(features), Sink());
}

ValueReply<std::map<std::string, std::string>> AgentsService::GetConfig(uint64_t host, std::string_view agent) {
  ValueReply<std::map<std::string, std::string>> r;
  const std::map<std::string, std::string> empty;
  // The sink has filled r.value by the time makeRequest returns. Assigning through Reply& replaces
  // only the base part and leaves the map alone.
  static_cast<Reply&>(r) =
      c_.makeRequest("GET", AgentPath(host, agent, "config"), kNoQuery, Body::Of(empty), IntoStringMap(&r.value));
  return r;
}

Reply AgentsService::ReportConfig(uint64_t host, std::string_view agent, std::map<std::string, ConfigElem> options) {
  ConfigData data;
  for (auto& [name, elem] : options) {
    // Works on the method's own copy, so the caller's map keeps its values. Unset and empty values
    // stay as they are, which lets the backend see that nothing is set: secret-key with abc
    // becomes secret, secret-empty stays empty.
    if ((name.starts_with("secret-") || elem.Sensitive) && elem.Value && !elem.Value->empty()) elem.Value = "secret";
  }
  data.Elems = std::move(options);
  // The content is dropped, but decoding it means that an answer with members other than strings
  // fails the call.
  std::map<std::string, std::string> ignored;
  return c_.makeRequest("PUT", AgentPath(host, agent, "config/current?version=1"), kNoQuery, Body::Of(data),
                        IntoStringMap(&ignored));
}

Reply AgentsService::SendProfile(uint64_t host, std::string_view agent, std::string_view name, std::string_view bytes) {
  // The lambda holds a view of the caller's bytes, which must stay valid until makeRequest
  // returns.
  const Body body = Body::Json([bytes](JsonWriter& w) {
    w.Bytes(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  });
  return c_.makeRequest("POST", AgentPath(host, agent, "profiles/" + std::string(name)), kNoQuery, body, Sink());
}

Reply HostsService::PutConfig(uint64_t host, const std::map<std::string, std::string>& values) {
  return c_.makeRequest("PUT", Sprintf("/hosts/%d/config", host), kNoQuery, Body::Of(values), Sink());
}

ValueReply<std::map<std::string, std::string>> HostsService::GetCredentials(uint64_t host, std::string_view type) {
  ValueReply<std::map<std::string, std::string>> r;
  if (type.empty()) {
    r.error = EmptyHostType();
    return r;
  }
  const std::map<std::string, std::string> empty;
  static_cast<Reply&>(r) = c_.makeRequest("GET", Sprintf("/hosts/%d/credentials?type=%s", host, type), kNoQuery,
                                          Body::Of(empty), IntoStringMap(&r.value));
  return r;
}

Reply HostsService::SetCredentials(uint64_t host, std::string_view type,
                                   const std::map<std::string, std::string>& values) {
  if (type.empty()) return Reply{std::nullopt, EmptyHostType()};
  return c_.makeRequest("PUT", Sprintf("/hosts/%d/credentials?type=%s", host, type), kNoQuery, Body::Of(values),
                        Sink());
}

Reply HostsService::ReportVariables(uint64_t host, const std::map<std::string, std::string>& values) {
  return c_.makeRequest("PUT", Sprintf("/hosts/%d/variables", host), kNoQuery, Body::Of(values), Sink());
}

ValueReply<int64_t> HostsService::SetCluster(uint64_t host, std::string_view name) {
  const std::string trimmed(TrimSpace(name));
  const Body body = Body::Json([&trimmed](JsonWriter& w) { w.BeginObject().Key("name").String(trimmed).EndObject(); });
  std::map<std::string, int64_t> answer;
  ValueReply<int64_t> r;
  static_cast<Reply&>(r) =
      c_.makeRequest("PUT", Sprintf("/hosts/%d/cluster", host), kNoQuery, body,
                     Sink::Json([&answer](const nlohmann::json& v) { return DecodeIntMap(v, &answer); }));
  // Errors from the client or from decoding come first and keep their own text. The status check
  // after them is stricter than the client's: a 201 comes back without an error but is refused
  // here.
  if (r.error) return r;
  if (!r.response) {
    r.error = Error::New("no payload");
  } else if (r.response->StatusCode != 200) {
    r.error = Error::New("unexpected http status");
  } else if (auto it = answer.find("cluster"); it != answer.end() && it->second >= 0) {
    // Zero is a valid number; a negative or missing one takes the last branch, and r.value stays
    // 0.
    r.value = it->second;
  } else {
    r.error = Error::New("cluster field invalid or not present");
  }
  return r;
}

Reply HostsService::ModifyTags(uint64_t host, std::vector<Tag> additions, std::vector<std::string> removals) {
  TagsPayload payload{std::move(additions), std::move(removals)};
  return c_.makeRequest("PUT", Sprintf("/hosts/%d/tags", host), kNoQuery, Body::Of(payload), Sink());
}

Reply EventsService::Create(Event& event) {
  // Must come before Body::Of, so that the sent JSON carries the default.
  if (event.Group.empty()) event.Group = "system";
  return c_.makeRequest("POST", "/events", kNoQuery, Body::Of(event), Sink());
}

Reply QueriesService::BulkCreate(const std::vector<Query>& queries) {
  return c_.makeRequest("PUT", "/queries", kNoQuery, Body::Of(queries), Sink());
}

Reply QueriesService::BulkCreate(const std::vector<std::shared_ptr<Query>>& queries) {
  return c_.makeRequest("PUT", "/queries", kNoQuery, Body::Of(queries), Sink());
}

Reply QueriesService::SaveSamples(const std::vector<QuerySample>& samples) {
  return c_.makeRequest("POST", "/queries/samples", kNoQuery, Body::Of(samples), Sink());
}

Reply QueriesService::SaveSamples(const std::vector<std::shared_ptr<QuerySample>>& samples) {
  return c_.makeRequest("POST", "/queries/samples", kNoQuery, Body::Of(samples), Sink());
}

Reply AssertsService::Create(const std::vector<Assert>& asserts) {
  // The whole list is checked first, so one bad text stops the batch. Objects is put into the body
  // as raw JSON, where a broken text would spoil the entire request; an empty one is left out of
  // the body and needs no check.
  for (const Assert& a : asserts) {
    if (!a.Objects.empty()) {
      if (Error err = ValidateRawJson(a.Objects)) return Reply{std::nullopt, err};
    }
  }
  return c_.makeRequest("POST", "/asserts/asserts", kNoQuery, Body::Of(asserts), Sink());
}

}  // namespace tq::api_client

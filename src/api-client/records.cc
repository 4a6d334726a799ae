/*
 * Writes the backend records as JSON, member by member, straight into the caller's JsonWriter.
 * Nested records, lists and maps go through the WriteJson overloads or the small helpers here,
 * which decide between null, an empty object and a missing key. The methods return nothing, so a
 * writer error has to be read from the writer afterwards, as makeRequest does. Keys and their
 * order are part of the format the backend reads.
 */
#include "api-client/records.h"

#include "api-client/json.h"

namespace tq::api_client {

namespace {

// An empty map comes out as {}, not null; a member that needs null or no key at all must be tested
// by its caller.
void WriteStringMap(JsonWriter& w, const std::map<std::string, std::string>& m) {
  w.BeginObject();
  for (const auto& [k, v] : m) w.Key(k).String(v);
  w.EndObject();
}

void WriteStringList(JsonWriter& w, const std::vector<std::string>& list) {
  // Null stands for the empty list, so a reader does not see [] from here.
  if (list.empty()) {
    w.Null();
    return;
  }
  w.BeginArray();
  for (const std::string& s : list) w.String(s);
  w.EndArray();
}

// A view, not a copy: the string must stay alive and unchanged while the span is in use.
std::span<const uint8_t> AsBytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace

void AgentTaskStatus::WriteJson(JsonWriter& w) const {
  w.BeginObject();
  w.Key("name").String(Name);
  w.Key("status").String(Status);
  w.Key("event").String(Event);
  w.Key("ts").Uint(Ts);
  w.EndObject();
}

void AgentStatus::WriteJson(JsonWriter& w) const {
  w.BeginObject();
  w.Key("pid").Int(Pid);
  w.Key("version").String(Version);
  w.Key("started").Uint(Started);
  w.Key("sha").String(Sha);
  w.Key("ts").Uint(Ts);
  w.Key("tasks");
  // Qualified because the member function WriteJson hides the namespace's overloads inside this
  // method. With no tasks, the list overload writes null.
  api_client::WriteJson(w, Tasks);
  w.EndObject();
}

void AgentFeature::WriteJson(JsonWriter& w) const {
  w.BeginObject();
  w.Key("name").String(Name);
  w.Key("description").String(Description);
  w.Key("state").String(State);
  w.Key("severity").String(Severity);
  w.Key("extra").String(StateExtra);
  // Tested here because WriteStringMap would otherwise write "attributes":{}.
  if (!Attributes.empty()) {
    w.Key("attributes");
    WriteStringMap(w, Attributes);
  }
  w.Key("ts").Uint(Ts);
  w.EndObject();
}

void Tag::WriteJson(JsonWriter& w) const {
  w.BeginObject();
  w.Key("key").String(Key);
  w.Key("value").String(Value);
  w.EndObject();
}

// Both keys are written even when one side is empty: removing just the tag "a" gives
// {"additions":null,"removals":["a"]}.
void TagsPayload::WriteJson(JsonWriter& w) const {
  w.BeginObject();
  w.Key("additions");
  api_client::WriteJson(w, Additions);
  w.Key("removals");
  WriteStringList(w, Removals);
  w.EndObject();
}

void ConfigElem::WriteJson(JsonWriter& w) const {
  w.BeginObject();
  w.Key("value");
  // Absent and empty differ: no Value gives null, an empty text gives "".
  if (Value) {
    w.String(*Value);
  } else {
    w.Null();
  }
  if (!Source.empty()) w.Key("source").String(Source);
  if (Sensitive) w.Key("sensitive").Bool(true);
  w.EndObject();
}

void ConfigData::WriteJson(JsonWriter& w) const {
  w.BeginObject();
  w.Key("Elems");
  // The null replaces the inner object only; an empty report is {"Elems":null}.
  if (Elems.empty()) {
    w.Null();
  } else {
    w.BeginObject();
    for (const auto& [name, elem] : Elems) {
      w.Key(name);
      elem.WriteJson(w);
    }
    w.EndObject();
  }
  w.EndObject();
}

void Event::WriteJson(JsonWriter& w) const {
  w.BeginObject();
  w.Key("start").Uint(Start);
  w.Key("uuid").String(UUID);
  w.Key("host").Uint(Host);
  w.Key("type").String(Type);
  if (!Category.empty()) w.Key("category").String(Category);
  w.Key("group").String(Group);
  w.Key("metric").String(Metric);
  w.Key("duration").Double(Duration);
  w.Key("level").String(Level);
  w.Key("score").Double(Score);
  // Written in quotes: a Digest of 42 becomes "42", while a Host of 42 stays a bare number.
  w.Key("digest").UintAsText(Digest);
  w.Key("message").String(Message);
  w.Key("meta").String(Meta);
  if (!Action.empty()) w.Key("action").String(Action);
  // Zero is left out, so a reader cannot tell an Alert of 0 from one that was not set.
  if (Alert != 0) w.Key("alert").Uint(Alert);
  if (Internal) w.Key("internal").Bool(true);
  if (Resolved) w.Key("resolved").Bool(true);
  w.EndObject();
}

void Query::WriteJson(JsonWriter& w) const {
  w.BeginObject();
  w.Key("id").UintAsText(Id);
  w.Key("created").Uint(Created);
  w.Key("type").String(Type);
  w.Key("digest").String(Digest);
  w.Key("tags");
  if (Tags.empty()) {
    w.Null();
  } else {
    w.BeginObject();
    for (const auto& [name, values] : Tags) {
      w.Key(name);
      // A tag without values keeps its key: an empty list under "db" gives "db":null.
      WriteStringList(w, values);
    }
    w.EndObject();
  }
  w.EndObject();
}

void RuleResult::WriteJson(JsonWriter& w) const {
  w.BeginObject();
  w.Key("id").String(Id);
  if (!Message.empty()) w.Key("message").String(Message);
  w.EndObject();
}

void ExplainError::WriteJson(JsonWriter& w) const {
  w.BeginObject();
  w.Key("code").Int(Code);
  w.Key("codeStr").String(CodeStr);
  w.Key("message").String(Message);
  w.EndObject();
}

void QuerySample::WriteJson(JsonWriter& w) const {
  w.BeginObject();
  w.Key("query").UintAsText(Query);
  w.Key("db").String(Database);
  w.Key("user").String(User);
  w.Key("origin").String(Origin);
  w.Key("applicationName").String(ApplicationName);
  w.Key("host").Uint(Host);
  w.Key("ts").Uint(Ts);
  w.Key("latency").Double(Latency);
  // Base64 carries the text's bytes unchanged, even if they are not valid UTF-8: "abc" is sent as
  // "YWJj".
  w.Key("text").Bytes(AsBytes(Text));
  w.Key("truncated").Bool(Truncated);
  if (!SampleError.empty()) w.Key("sampleerror").String(SampleError);
  if (SampleWarnings != 0) w.Key("samplewarnings").Uint(SampleWarnings);
  // The test is for presence, not content: a Plan that holds JSON null still gets its key.
  if (Plan) w.Key("plan").Value(*Plan);
  w.Key("FailedRules");
  api_client::WriteJson(w, FailedRules);
  // Inside this struct the name means the optional member, not the type. Presence alone decides,
  // so an error with Code 0 is still written.
  if (ExplainError) {
    w.Key("explainError");
    ExplainError->WriteJson(w);
  }
  if (!ConnectionId.empty()) w.Key("connectionId").String(ConnectionId);
  if (!TextEmptyReason.empty()) w.Key("textEmptyReason").String(TextEmptyReason);
  w.EndObject();
}

void Assert::WriteJson(JsonWriter& w) const {
  w.BeginObject();
  w.Key("id").Uint(ID);
  w.Key("host").Uint(Host);
  w.Key("assertType").Uint(AssertType);
  w.Key("checkTs").Uint(CheckTs);
  w.Key("lastSeen").Uint(LastSeen);
  w.Key("passed").Bool(Passed);
  // Suppressed and UserSuppressed are written even when zero, unlike ObjectsID below.
  w.Key("suppressed").Uint(Suppressed);
  w.Key("userSuppressed").Uint(UserSuppressed);
  w.Key("condition").String(Condition);
  w.Key("message").String(Message);
  w.Key("severity").String(Severity);
  if (ObjectsID != 0) w.Key("objectsID").Uint(ObjectsID);
  if (!Objects.empty()) {
    w.Key("objects");
    // Objects must already be one valid JSON value. It is inserted as structure, not as a quoted
    // text, so malformed content would spoil the whole body.
    WriteRawJson(w, Objects);
  }
  w.EndObject();
}

void WriteJson(JsonWriter& w, const std::map<std::string, std::string>& m) { WriteStringMap(w, m); }

}  // namespace tq::api_client

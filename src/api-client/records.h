// The records exchanged with the backend, and their JSON.
//
// `WriteJson` writes a record's members in the order listed with the keys the
// backend expects. Common rules: numbers marked "as text" are JSON strings of
// their decimal digits; members marked "left out when empty" are omitted when
// zero, false or empty; byte strings are base64; maps are objects with sorted
// keys; a list or map member that is empty is written as null (the backend
// reads it as absent) unless it is left out. As a whole body, an empty list
// is null and an empty map is {}.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json_writer.h"

namespace tq::api_client {

// One task's health in a check-in.
struct AgentTaskStatus {
  std::string Name;    // "name"
  std::string Status;  // "status"
  std::string Event;   // "event"
  uint32_t Ts = 0;     // "ts"
  void WriteJson(JsonWriter& w) const;
};

// The check-in body.
struct AgentStatus {
  int64_t Pid = 0;                     // "pid"
  std::string Version;                 // "version"
  uint32_t Started = 0;                // "started"
  std::string Sha;                     // "sha"
  uint32_t Ts = 0;                     // "ts"
  std::vector<AgentTaskStatus> Tasks;  // "tasks"
  void WriteJson(JsonWriter& w) const;
};

// One feature state.
struct AgentFeature {
  std::string Name;                               // "name"
  std::string Description;                        // "description"
  std::string State;                              // "state"
  std::string Severity;                           // "severity"
  std::string StateExtra;                         // "extra"
  std::map<std::string, std::string> Attributes;  // "attributes", left out when empty
  uint32_t Ts = 0;                                // "ts"
  void WriteJson(JsonWriter& w) const;
};

struct Tag {
  std::string Key;    // "key"
  std::string Value;  // "value"
  void WriteJson(JsonWriter& w) const;
};

// A change of the host's tags.
struct TagsPayload {
  std::vector<Tag> Additions;         // "additions"
  std::vector<std::string> Removals;  // "removals"
  void WriteJson(JsonWriter& w) const;
};

// One option in a configuration report.
struct ConfigElem {
  std::optional<std::string> Value;  // "value", null when absent
  std::string Source;                // "source", left out when empty
  bool Sensitive = false;            // "sensitive", left out when false
  void WriteJson(JsonWriter& w) const;
};

struct ConfigData {
  std::map<std::string, ConfigElem> Elems;  // "Elems"
  void WriteJson(JsonWriter& w) const;
};

// One event.
struct Event {
  uint32_t Start = 0;    // "start"
  std::string UUID;      // "uuid"
  uint64_t Host = 0;     // "host"
  std::string Type;      // "type"
  std::string Category;  // "category", left out when empty
  std::string Group;     // "group"
  std::string Metric;    // "metric"
  double Duration = 0;   // "duration"
  std::string Level;     // "level"
  double Score = 0;      // "score"
  uint64_t Digest = 0;   // "digest", as text
  std::string Message;   // "message"
  std::string Meta;      // "meta"
  std::string Action;    // "action", left out when empty
  uint32_t Alert = 0;    // "alert", left out when empty
  bool Internal = false;  // "internal", left out when empty
  bool Resolved = false;  // "resolved", left out when empty
  void WriteJson(JsonWriter& w) const;
};

// One query digest.
struct Query {
  uint64_t Id = 0;                                      // "id", as text
  uint32_t Created = 0;                                 // "created"
  std::string Type;                                     // "type"
  std::string Digest;                                   // "digest"
  std::map<std::string, std::vector<std::string>> Tags;  // "tags"
  void WriteJson(JsonWriter& w) const;
};

struct RuleResult {
  std::string Id;       // "id"
  std::string Message;  // "message", left out when empty
  void WriteJson(JsonWriter& w) const;
};

struct ExplainError {
  int64_t Code = 0;     // "code"
  std::string CodeStr;  // "codeStr"
  std::string Message;  // "message"
  void WriteJson(JsonWriter& w) const;
};

// One sampled query.
struct QuerySample {
  uint64_t Query = 0;                 // "query", as text
  std::string Database;               // "db"
  std::string User;                   // "user"
  std::string Origin;                 // "origin"
  std::string ApplicationName;        // "applicationName"
  uint64_t Host = 0;                  // "host"
  uint32_t Ts = 0;                    // "ts"
  double Latency = 0;                 // "latency"
  std::string Text;                   // "text", base64
  bool Truncated = false;             // "truncated"
  std::string SampleError;            // "sampleerror", left out when empty
  uint32_t SampleWarnings = 0;        // "samplewarnings", left out when empty
  std::optional<nlohmann::json> Plan;  // "plan", left out when absent
  std::vector<RuleResult> FailedRules;  // "FailedRules" (this key), null when empty
  std::optional<api_client::ExplainError> ExplainError;  // "explainError", left out when absent
  std::string ConnectionId;           // "connectionId", left out when empty
  std::map<std::string, std::string> Internal;  // never written: values between the agent's own stages
  std::string TextEmptyReason;        // "textEmptyReason", left out when empty

  // Whether the sample can be explained: it has a text, not truncated, and no error.
  bool CanExplain() const { return !Text.empty() && !Truncated && SampleError.empty(); }
  void WriteJson(JsonWriter& w) const;
};

// One health assertion.
struct Assert {
  uint64_t ID = 0;                // "id"
  uint64_t Host = 0;              // "host"
  uint32_t AssertType = 0;        // "assertType"
  uint32_t CheckTs = 0;           // "checkTs"
  uint32_t LastSeen = 0;          // "lastSeen"
  bool Passed = false;            // "passed"
  uint8_t Suppressed = 0;         // "suppressed"
  uint32_t UserSuppressed = 0;    // "userSuppressed"
  std::string Condition;          // "condition"
  std::string Message;            // "message"
  std::string Severity;           // "severity"
  uint64_t ObjectsID = 0;         // "objectsID", left out when empty
  std::string Objects;            // "objects", raw JSON, left out when empty
  void WriteJson(JsonWriter& w) const;
};

// Bodies: a record, a list of records (or of shared references to them; an
// absent reference is null), a map of texts.
template <class T>
  requires requires(const T& t, JsonWriter& w) { t.WriteJson(w); }
void WriteJson(JsonWriter& w, const T& record) {
  record.WriteJson(w);
}
template <class T>
void WriteJson(JsonWriter& w, const std::shared_ptr<T>& ref) {
  if (ref) {
    WriteJson(w, *ref);
  } else {
    w.Null();
  }
}
template <class T>
void WriteJson(JsonWriter& w, const std::vector<T>& list) {
  if (list.empty()) {
    w.Null();
    return;
  }
  w.BeginArray();
  for (const T& e : list) WriteJson(w, e);
  w.EndArray();
}
void WriteJson(JsonWriter& w, const std::map<std::string, std::string>& m);

}  // namespace tq::api_client

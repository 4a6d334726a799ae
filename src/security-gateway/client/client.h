// The security gateway's client.
//
// With option security-gateway set, sample texts go to the customer's
// gateway instead of the backend: the gateway keeps each text and answers
// with a short identifier that the backend receives in its place. The client
// shares the request machinery of the backend client (api-client/core.h):
// gzip JSON bodies, fixed headers, 60 seconds per call, no redirects,
// read-only mode; it keeps no traffic counters.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "api-client/core.h"

namespace tq::client {

inline constexpr char kVersion[] = "v1";
inline constexpr char kUserAgent[] = "tq-sg-client/v0.1";
inline constexpr char kDefaultBaseURL[] = "https://127.0.0.1:1237";

// The gateway's base address (option security-gateway).
void SetBaseURL(std::string url);
std::string BaseURL();

// A text that already is JSON: written as it is (an empty one as null).
class RawJsonString {
 public:
  RawJsonString() = default;
  explicit RawJsonString(std::string json) : json_(std::move(json)) {}
  // Read back from JSON: the raw text, "null" for an empty input.
  static RawJsonString FromJson(std::string_view raw) { return RawJsonString(raw.empty() ? "null" : std::string(raw)); }

  const std::string& str() const { return json_; }
  bool empty() const { return json_.empty(); }
  // Empty, or one JSON value.
  Error Validate() const;
  void WriteJson(JsonWriter& w) const;

 private:
  std::string json_;
};

// One text for the gateway.
struct QuerySample {
  std::string Text;        // "text"
  RawJsonString Plan;      // "plan"
  std::string PlanErrMsg;  // "planErrMsg"
  std::string TqSgID;      // "tqsgId", left out when empty
  void WriteJson(JsonWriter& w) const;
};

using SampleID = std::string;

struct SaveSamplesResponse {
  std::vector<SampleID> SampleIds;  // "hashes"
  int64_t Known = 0;                // "known"
  int64_t Queued = 0;               // "queued"
  int64_t Overload = 0;             // "overload"
  Error Decode(const nlohmann::json& v);
};

// SaveSamples' result: the answer's identifiers and counts, with the reply.
struct SaveSamplesReply : api_client::Reply {
  std::vector<SampleID> SampleIds;
  int64_t Known = 0;
  int64_t Queued = 0;
  int64_t Overload = 0;
};

class Client;

class QueriesService {
 public:
  explicit QueriesService(Client& c) : c_(c) {}
  // POST /queries/samples with the list. A plan that is not JSON fails the
  // call before anything is sent.
  SaveSamplesReply SaveSamples(const std::vector<QuerySample>& samples);

 private:
  Client& c_;
};

class Client final : public api_client::ClientBase {
 public:
  // The agent passes an empty token: the header then reads "Bearer ".
  explicit Client(std::string token);

  QueriesService Queries{*this};

  api_client::Reply makeRequest(std::string_view method, std::string_view path,
                                const std::map<std::string, std::string>& query, const api_client::Body& body,
                                const api_client::Sink& result);
};

std::unique_ptr<Client> NewClient(std::string token);

}  // namespace tq::client

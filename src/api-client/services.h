// The backend's REST services: hosts, agents, events, queries and asserts.
//
// Each service only refers back to its client (client.h); every call goes
// through `Client::makeRequest` and shares its headers, compression,
// read-only mode, time limit, error texts and counters. Host identifiers are
// written in decimal; agent names and other path parts go in as they are.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "api-client/core.h"
#include "api-client/records.h"

namespace tq::api_client {

class Client;

class AgentsService {
 public:
  explicit AgentsService(Client& c) : c_(c) {}
  // POST /hosts/{host}/agents/{agent}/checkin with an AgentStatus.
  Reply CheckIn(uint64_t host, std::string_view agent, int64_t pid, std::string version, uint32_t started,
                std::string sha, uint32_t ts, std::vector<AgentTaskStatus> tasks);
  // POST /hosts/{host}/agents/{agent}/features with the list.
  Reply PublishFeatures(uint64_t host, std::string_view agent, const std::vector<AgentFeature>& features);
  // GET /hosts/{host}/agents/{agent}/config (with the body {}): the agent's remote settings.
  ValueReply<std::map<std::string, std::string>> GetConfig(uint64_t host, std::string_view agent);
  // PUT /hosts/{host}/agents/{agent}/config/current?version=1 with the options.
  // A non-empty value of an option named "secret-..." or marked sensitive is
  // sent as "secret".
  Reply ReportConfig(uint64_t host, std::string_view agent, std::map<std::string, ConfigElem> options);
  // POST /hosts/{host}/agents/{agent}/profiles/{name} with the bytes as one base64 text.
  Reply SendProfile(uint64_t host, std::string_view agent, std::string_view name, std::string_view bytes);

 private:
  Client& c_;
};

class HostsService {
 public:
  explicit HostsService(Client& c) : c_(c) {}
  // PUT /hosts/{host}/config with the map.
  Reply PutConfig(uint64_t host, const std::map<std::string, std::string>& values);
  // GET /hosts/{host}/credentials?type={type} (with the body {}). An empty type
  // gives "empty host type" without a request.
  ValueReply<std::map<std::string, std::string>> GetCredentials(uint64_t host, std::string_view type);
  // PUT /hosts/{host}/credentials?type={type} with the map; "empty host type" as above.
  Reply SetCredentials(uint64_t host, std::string_view type, const std::map<std::string, std::string>& values);
  // PUT /hosts/{host}/variables with the map.
  Reply ReportVariables(uint64_t host, const std::map<std::string, std::string>& values);
  // PUT /hosts/{host}/cluster with {"name": name trimmed}: the cluster number
  // of the answer's member "cluster". Errors: "no payload", "unexpected http
  // status", "cluster field invalid or not present"; the number is 0 then.
  ValueReply<int64_t> SetCluster(uint64_t host, std::string_view name);
  // PUT /hosts/{host}/tags with a TagsPayload.
  Reply ModifyTags(uint64_t host, std::vector<Tag> additions, std::vector<std::string> removals);

 private:
  Client& c_;
};

class EventsService {
 public:
  explicit EventsService(Client& c) : c_(c) {}
  // POST /events. An empty Group becomes "system", in the caller's record too.
  Reply Create(Event& event);

 private:
  Client& c_;
};

class QueriesService {
 public:
  explicit QueriesService(Client& c) : c_(c) {}
  // PUT /queries with the list.
  Reply BulkCreate(const std::vector<Query>& queries);
  Reply BulkCreate(const std::vector<std::shared_ptr<Query>>& queries);
  // POST /queries/samples with the list.
  Reply SaveSamples(const std::vector<QuerySample>& samples);
  Reply SaveSamples(const std::vector<std::shared_ptr<QuerySample>>& samples);

 private:
  Client& c_;
};

class AssertsService {
 public:
  explicit AssertsService(Client& c) : c_(c) {}
  // POST /asserts/asserts with the list. An `Objects` text that is not JSON
  // fails the call before anything is sent.
  Reply Create(const std::vector<Assert>& asserts);

 private:
  Client& c_;
};

// Services of the backend that this agent does not call.
class MetricsService {
 public:
  explicit MetricsService(Client& c) : c_(c) {}

 private:
  [[maybe_unused]] Client& c_;
};
class PingService {
 public:
  explicit PingService(Client& c) : c_(c) {}

 private:
  [[maybe_unused]] Client& c_;
};
class InstallTokensService {
 public:
  explicit InstallTokensService(Client& c) : c_(c) {}

 private:
  [[maybe_unused]] Client& c_;
};

}  // namespace tq::api_client

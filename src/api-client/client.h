// The backend API client.
//
// One `api_client::Client` talks to the backend for the whole agent: JSON
// requests with a bearer token, compressed with gzip, 60 seconds each, never
// following redirects, answered by JSON. Calls return their answer and error
// (see core.h); nothing is retried here. The client counts requests and body
// bytes per resource (the first segment of the path) for the agent's own
// traffic metrics.
//
// Start-up sets the base address (`SetBaseURL`, from option api-uri), creates
// the client, and may switch on read-only mode (option dry-run); after that
// the client is shared by every task.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "api-client/core.h"
#include "api-client/records.h"
#include "api-client/services.h"

namespace tq::api_client {

inline constexpr char kVersion[] = "v2";
inline constexpr char kUserAgent[] = "tq-api-client/v0.2.4";

// The base address of every request ("https://api.example.com"); set before
// the client is created.
void SetBaseURL(std::string url);
std::string BaseURL();

// Requests and request-body bytes sent, cumulative since start.
struct Stats {
  uint64_t requests = 0;
  uint64_t bytes = 0;                                 // sum over all keys
  std::map<std::string, uint64_t> bytes_by_resource;  // "hosts", "events", "queries", "_"
};

class Client final : public ClientBase {
 public:
  // Creates the client for `token` and adds it to the process-wide list that
  // `api_client::GetStats` sums up.
  explicit Client(std::string token);

  AgentsService Agents{*this};
  AssertsService Asserts{*this};
  EventsService Events{*this};
  HostsService Hosts{*this};
  MetricsService Metrics{*this};
  PingService Ping{*this};
  QueriesService Queries{*this};
  InstallTokensService Tokens{*this};

  // One call; see ClientBase. `path` starts with '/' ("/hosts/12/config").
  Reply makeRequest(std::string_view method, std::string_view path, const std::map<std::string, std::string>& query,
                    const Body& body, const Sink& result);

  Stats GetStats() const;

  // A client with the same settings, counted with this one, whose calls are
  // not cancelled by this one's cancel signal but end after `timeout`: for
  // the last report of a shutdown, which runs while every other call is
  // being cancelled.
  std::unique_ptr<Client> Detached(Duration timeout) const;

 private:
  Client(const Client& other, Duration timeout);

  struct Counters {
    mutable std::mutex mu;  // statsMux
    uint64_t requestCount = 0;
    std::map<std::string, uint64_t> bytesSent;
  };
  std::shared_ptr<Counters> stats_;
};

std::unique_ptr<Client> NewClient(std::string token);

// The counters of every client ever created, added up.
Stats GetStats();

// The resource key of a path: its first segment, or "_".
std::string ResourceKey(std::string_view path);

}  // namespace tq::api_client

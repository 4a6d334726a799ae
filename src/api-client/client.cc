/*
 * Holds the process-wide base address and the request counters around the transport in ClientBase.
 * Each call reads the address afresh, hands the request down, and then books the outcome under the
 * path's first segment. Counters are shared between a client, its detached copies and a registry
 * entry, which lets the free GetStats add up clients that are already gone.
 */
#include "api-client/client.h"

#include <vector>

namespace tq::api_client {

namespace {

std::mutex g_base_mu;
std::string& BaseSlot() {
  // Allocated once and not deleted, so the string stays usable while other static objects are
  // being destroyed.
  static auto* base = new std::string();
  return *base;
}

// Every client's counters, kept for the life of the process.
struct Registry {
  std::mutex mu;
  std::vector<std::function<Stats()>> readers;
};
Registry& Clients() {
  static auto* r = new Registry();
  return *r;
}

}  // namespace

void SetBaseURL(std::string url) {
  std::lock_guard<std::mutex> lock(g_base_mu);
  BaseSlot() = std::move(url);
}

std::string BaseURL() {
  std::lock_guard<std::mutex> lock(g_base_mu);
  return BaseSlot();
}

std::string ResourceKey(std::string_view path) {
  if (!path.starts_with('/') || path.size() == 1) return "_";
  // For "/hosts/12" the next slash is at 6, so 5 characters are taken: "hosts". For "//x" it is at
  // 1, the length is 0 and the key becomes "_".
  const std::string_view first =
      path.substr(1, path.find('/', 1) == std::string_view::npos ? std::string_view::npos : path.find('/', 1) - 1);
  return first.empty() ? "_" : std::string(first);
}

Client::Client(std::string token)
    : ClientBase(Flavor{kVersion, "api-client does not follow HTTP redirects", true}, std::move(token), kUserAgent),
      stats_(std::make_shared<Counters>()) {
  Registry& r = Clients();
  std::lock_guard<std::mutex> lock(r.mu);
  // The closure owns a share of the counters, not the client, so the totals never drop when a
  // client is destroyed.
  r.readers.push_back([stats = stats_] {
    Stats s;
    std::lock_guard<std::mutex> l(stats->mu);
    s.requests = stats->requestCount;
    s.bytes_by_resource = stats->bytesSent;
    for (const auto& [k, v] : stats->bytesSent) s.bytes += v;
    return s;
  });
}

Reply Client::makeRequest(std::string_view method, std::string_view path,
                          const std::map<std::string, std::string>& query, const Body& body, const Sink& result) {
  Outcome out = ClientBase::makeRequest(BaseURL(), method, path, query, body, result);
  // A request that failed before it was built is not counted; one that was built but failed in
  // sending is.
  if (out.built) {
    std::lock_guard<std::mutex> lock(stats_->mu);
    ++stats_->requestCount;
    if (out.bytesSent > 0) stats_->bytesSent[ResourceKey(path)] += out.bytesSent;
  }
  return std::move(out.reply);
}

Stats Client::GetStats() const {
  Stats s;
  std::lock_guard<std::mutex> lock(stats_->mu);
  s.requests = stats_->requestCount;
  s.bytes_by_resource = stats_->bytesSent;
  for (const auto& [k, v] : stats_->bytesSent) s.bytes += v;
  return s;
}

// Shares the counters without adding a reader to the registry; a second reader would count the
// same traffic twice.
Client::Client(const Client& other, Duration timeout) : ClientBase(other, timeout), stats_(other.stats_) {}

std::unique_ptr<Client> Client::Detached(Duration timeout) const {
  return std::unique_ptr<Client>(new Client(*this, timeout));
}

std::unique_ptr<Client> NewClient(std::string token) { return std::make_unique<Client>(std::move(token)); }

Stats GetStats() {
  Registry& r = Clients();
  std::lock_guard<std::mutex> lock(r.mu);
  Stats total;
  for (const auto& read : r.readers) {
    const Stats s = read();
    total.requests += s.requests;
    total.bytes += s.bytes;
    for (const auto& [k, v] : s.bytes_by_resource) total.bytes_by_resource[k] += v;
  }
  return total;
}

}  // namespace tq::api_client

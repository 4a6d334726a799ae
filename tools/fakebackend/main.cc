// fakebackend: a local stand-in for the backend REST service, for the demo.
// It accepts every call the agent makes, answers the few whose answers the
// agent reads, and prints a one-line summary of each call.
//
//   fakebackend [--listen=127.0.0.1:18080] [--cluster=7]
#include <httplib.h>

#include <csignal>
#include <cstdio>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "api-client/gzip.h"
#include "base/json_writer.h"

namespace {

volatile std::sig_atomic_t g_stop = 0;
void OnSignal(int) { g_stop = 1; }

// A query identifier sent as decimal text, as the agent's tools print it.
std::string Hex(const std::string& decimal) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "%016llx", std::strtoull(decimal.c_str(), nullptr, 10));
  return buf;
}

std::string Summary(const std::string& path, const nlohmann::json& body) {
  auto ends = [&](const char* s) { return path.find(s) != std::string::npos; };
  try {
    if (ends("/checkin")) {
      std::string tasks;
      for (const auto& t : body.value("tasks", nlohmann::json::array())) {
        tasks += " " + t.value("name", "?") + "=" + t.value("status", "?");
      }
      return "check-in pid " + std::to_string(body.value("pid", 0)) + ":" + tasks;
    }
    if (ends("/features")) {
      std::string out = "features:";
      for (const auto& f : body) out += " " + f.value("name", "?") + "=" + f.value("state", "?");
      return out;
    }
    if (ends("/events")) return "event " + body.value("type", "?") + ": " + body.value("message", "");
    if (ends("/queries/samples")) {
      // The count, the first sample (query, latency and text) and the plans.
      std::string out = std::to_string(body.size()) + " query samples";
      if (!body.empty()) {
        const nlohmann::json& q = body[0];
        tq::Result<std::string> text = tq::Base64Decode(q.value("text", ""));
        char latency[32];
        std::snprintf(latency, sizeof latency, "%.1f ms", q.value("latency", 0.0) * 1000);
        out += ", first: query " + Hex(q.value("query", "0")) + " " + latency + " \"" +
               (text.ok() ? text->substr(0, 100) : "?") + "\"";
      }
      // Explained samples carry their plan as a JSON text.
      size_t planned = 0;
      std::string firstPlan;
      for (const nlohmann::json& q : body) {
        if (!q.contains("plan") || !q["plan"].is_string()) continue;
        if (planned++ == 0) firstPlan = q["plan"].get<std::string>().substr(0, 120);
      }
      if (planned > 0) out += "; " + std::to_string(planned) + " with a plan, first: " + firstPlan;
      return out;
    }
    if (ends("/queries")) {
      // Digests (records without tags) or the tags of queries.
      const bool tags = !body.empty() && body[0].contains("tags") && !body[0]["tags"].is_null();
      std::string out = std::to_string(body.size()) + (tags ? " queries' tags" : " new query digests");
      if (!body.empty()) {
        out += ", first: " + Hex(body[0].value("id", "0")) + " " +
               (tags ? body[0]["tags"].dump() : "\"" + body[0].value("digest", "").substr(0, 100) + "\"");
      }
      return out;
    }
    if (ends("/variables")) return std::to_string(body.size()) + " host variables";
    if (ends("/config/current"))
      return "configuration report of " + std::to_string(body.value("Elems", nlohmann::json::object()).size()) +
             " options";
    if (ends("/cluster")) return "cluster " + body.value("name", "?");
    if (ends("/asserts")) {
      std::string out = "asserts:";
      for (const auto& a : body)
        out += " " + a.value("condition", "?") + (a.value("passed", false) ? "=passed" : "=failed");
      return out;
    }
    if (ends("/tags")) return "host tags " + body.dump();
    if (ends("/config")) return "host configuration " + body.dump();
  } catch (const std::exception&) {
  }
  return body.is_null() ? "" : std::to_string(body.dump().size()) + " bytes of JSON";
}

}  // namespace

int main(int argc, char** argv) {
  std::string host = "127.0.0.1";
  int port = 18080;
  int cluster = 7;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.rfind("--listen=", 0) == 0) {
      const std::string hp = a.substr(9);
      const size_t colon = hp.rfind(':');
      host = hp.substr(0, colon);
      port = std::atoi(hp.c_str() + colon + 1);
    } else if (a.rfind("--cluster=", 0) == 0) {
      cluster = std::atoi(a.c_str() + 10);
    } else {
      std::fprintf(stderr, "usage: fakebackend [--listen=host:port] [--cluster=N]\n");
      return a == "--help" ? 0 : 2;
    }
  }
  httplib::Server server;
  std::mutex out_mu;
  auto handle = [&](const httplib::Request& req, httplib::Response& res) {
    std::string raw = req.body;
    // The server library may already have inflated the body.
    if (raw.size() > 2 && raw[0] == '\x1f' && raw[1] == '\x8b') {
      tq::Result<std::string> inflated = tq::api_client::Gunzip(raw);
      raw = inflated.ok() ? *inflated : "";
    }
    const nlohmann::json body = nlohmann::json::parse(raw, nullptr, false);
    const std::string& path = req.path;
    std::string summary;
    if (req.method == "GET" && (path.ends_with("/config") && path.find("/agents/") != std::string::npos)) {
      res.set_content("{}", "application/json");
      summary = "remote configuration asked (none set)";
    } else if (req.method == "GET" && path.ends_with("/credentials")) {
      res.status = 404;  // no stored credentials: the agent uses its own settings
      summary = "stored credentials asked (none: 404)";
    } else {
      if (path.ends_with("/cluster")) {
        res.set_content("{\"cluster\":" + std::to_string(cluster) + "}", "application/json");
      }
      summary = Summary(path, body.is_discarded() ? nlohmann::json() : body);
    }
    std::lock_guard<std::mutex> lock(out_mu);
    std::printf("backend: %s %s %s\n", req.method.c_str(), path.c_str(), summary.c_str());
    std::fflush(stdout);
  };
  server.Get(".*", handle);
  server.Post(".*", handle);
  server.Put(".*", handle);
  server.Delete(".*", handle);
  if (!server.bind_to_port(host, port)) {
    std::fprintf(stderr, "fakebackend: cannot listen on %s:%d\n", host.c_str(), port);
    return 1;
  }
  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);
  std::thread t([&] { server.listen_after_bind(); });
  std::printf("fakebackend: listening on http://%s:%d\n", host.c_str(), port);
  std::fflush(stdout);
  while (!g_stop) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  server.stop();
  t.join();
  return 0;
}

#include "agents/tq-vitess-metrics/connect.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>
#include <thread>

namespace tq::vitess {
namespace {

using namespace std::chrono_literals;

TEST(ParseUrlTest, AcceptsOnlySchemeUserHostAndPort) {
  struct Case {
    const char* text;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {"http://127.0.0.1:15000", nullptr},
      {"HTTPS://vt.example:443", nullptr},
      {"http://user:pw@[::1]:15001", nullptr},
      {"http://h:15000/debug", "invalid VT URL: \"http://h:15000/debug\""},
      {"http://h", "invalid VT URL: \"http://h\""},
      {"http://h]:1", "invalid VT URL: \"http://h]:1\""},  // a host no dialer accepts
      {"http://h:15000?x=1", "invalid VT URL: \"http://h:15000?x=1\""},
      {"http://h:15000#frag", "invalid VT URL: \"http://h:15000#frag\""},
      {"ftp://h:21", "invalid VT URL: \"ftp://h:21\""},
      {"http://h:0", "invalid VT URL [port]: \"http://h:0\""},
      {"http://h:65535", "invalid VT URL [port]: \"http://h:65535\""},
      {"http://h:70000", "invalid VT URL [port]: \"http://h:70000\""},
      {"http://h:x1", "\"http://h:x1\" is not an URL: parse \"http://h:x1\": invalid port \":x1\" after host"},
      {"http:h:1", "\"http:h:1\" is not an URL: <nil>"},
      {"://h:1", "\"://h:1\" is not an URL: parse \"://h:1\": missing protocol scheme"},
  };
  for (const Case& c : cases) {
    Result<URL> u = parseURL(c.text);
    if (c.error == nullptr) {
      EXPECT_TRUE(u.ok()) << c.text << ": " << u.error().message();
    } else {
      EXPECT_EQ(u.error().message(), c.error) << c.text;
    }
  }
}

TEST(ParseUrlTest, MasksPasswords) {
  EXPECT_EQ(urlMaskPassword(*parseURL("http://bob:secret@h:1")), "http://bob:....@h:1");
  EXPECT_EQ(urlMaskPassword(*parseURL("http://bob:@h:1")), "http://bob:...@h:1");
  EXPECT_EQ(urlMaskPassword(*parseURL("http://bob@h:1")), "http://bob@h:1");
  EXPECT_EQ(urlMaskPassword(*parseURL("https://h:1")), "https://h:1");
}

class VitessClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.Get("/debug/health",
                [this](const httplib::Request&, httplib::Response& res) { res.set_content(health_, "text/plain"); });
    server_.Get("/debug/vars", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"cmdline":["/vt/bin/vtgate"],"MaxFds":1048576})", "application/json");
    });
    server_.Get("/moved", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/debug/vars"); });
    server_.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_content(std::string(1 << 20, 'x'), "text/plain");
    });
    server_.Get("/empty", [](const httplib::Request&, httplib::Response& res) { res.set_content("", "text/plain"); });
    server_.Get("/debug/querylog", [this](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/plain", [this](size_t, httplib::DataSink& sink) {
        sink.write("Execute\ta\tb\n", 12);
        sink.write("Begin\tpartial", 13);
        for (int i = 0; i < 100 && !stop_; ++i) std::this_thread::sleep_for(20ms);
        sink.done();
        return true;
      });
    });
    server_.set_keep_alive_max_count(1);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    for (int i = 0; i < 200 && !server_.is_running(); ++i) std::this_thread::sleep_for(5ms);
  }
  void TearDown() override {
    stop_ = true;
    server_.stop();
    thread_.join();
  }
  std::string Addr() { return "127.0.0.1:" + std::to_string(port_) + "/"; }

  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::string health_ = "ok";
};

TEST_F(VitessClientTest, RequestForms) {
  Result<std::shared_ptr<vitessDB>> db = NewVitessDB(Addr());
  ASSERT_TRUE(db.ok()) << db.error().message();
  EXPECT_EQ((*db)->String(), "http://127.0.0.1:" + std::to_string(port_));
  EXPECT_EQ(*(*db)->StringRequest("/debug/health"), "ok");
  nlohmann::json vars;
  ASSERT_TRUE((*db)->JsonRequest("/debug/vars", &vars).ok());
  EXPECT_EQ(vars["MaxFds"].get<double>(), 1048576);

  Result<std::string> r = (*db)->StringRequest("/moved");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message().find("HTTP redirects attempted"), std::string::npos) << r.error().message();
  EXPECT_EQ((*db)->StringRequest("/missing").error().message(), "HTTP 404");
  EXPECT_EQ((*db)->StringRequest("/empty").error().message(), "empty body");

  (*db)->Close();
  (*db)->Close();
  EXPECT_EQ((*db)->StringRequest("/debug/health").error().message(),
            "rawRequest: access to closed/uninitialized intVitessDB");
}

TEST_F(VitessClientTest, StreamLinesAndCloseFromAnotherTask) {
  std::shared_ptr<vitessDB> db = *NewVitessDB(Addr());
  Result<Stream> s = db->StreamRequest("/debug/querylog");
  ASSERT_TRUE(s.ok()) << s.error().message();
  Result<std::string> line = s->reader->ReadBytes('\n');
  ASSERT_TRUE(line.ok());
  EXPECT_EQ(*line, "Execute\ta\tb\n");
  std::thread closer([&] {
    std::this_thread::sleep_for(100ms);
    db->Close();
  });
  const auto start = SteadyClock::now();
  line = s->reader->ReadBytes('\n');
  closer.join();
  EXPECT_FALSE(line.ok()) << "the incomplete line is dropped";
  EXPECT_LT(SteadyClock::now() - start, 1s);
  s->cancel();  // after Close: harmless
}

TEST_F(VitessClientTest, StreamTimeLimitShowsAsTimeout) {
  std::shared_ptr<vitessDB> db = *NewVitessDB(Addr());
  db->SetTimeout(300ms);
  Result<Stream> s = db->StreamRequest("/debug/querylog");
  ASSERT_TRUE(s.ok());
  Result<std::string> line = s->reader->ReadBytes('\n');
  ASSERT_TRUE(line.ok());
  line = s->reader->ReadBytes('\n');
  ASSERT_FALSE(line.ok());
  EXPECT_TRUE(line.error().Is(ErrorCode::kTimeout)) << line.error().message();
}

TEST_F(VitessClientTest, HealthCheck) {
  EXPECT_TRUE(TryConnectingTo(Addr()).ok());
  health_ = "not ok";
  EXPECT_TRUE(TryConnectingTo(Addr()).ok()) << "an unhealthy server is still watched";
  for (const char* bad : {"OK", "ok\n", ""}) {
    health_ = bad;
    Result<std::shared_ptr<vitessDB>> r = TryConnectingTo(Addr());
    ASSERT_FALSE(r.ok()) << bad;
  }
  health_ = "OK";
  EXPECT_EQ(TryConnectingTo(Addr()).error().message(), "VT /debug/health: expected 'ok' or 'not ok' and got \"OK\"");
  EXPECT_FALSE(TryConnectingTo("127.0.0.1:1").ok());
  EXPECT_EQ(TryConnectingTo("127.0.0.1").error().message(), "invalid VT URL: \"http://127.0.0.1\"");
}

}  // namespace
}  // namespace tq::vitess

#include "agents/tq-vitess-metrics/connect.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "base/testing/eventually.h"
#include "xnet/testing/http_proxy.h"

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
  // Validation errors quote the address with its password masked.
  EXPECT_EQ(parseURL("http://bob:s3cr%21t@h:0").error().message(), "invalid VT URL [port]: \"http://bob:....@h:0\"");
  EXPECT_EQ(parseURL("http://bob:s3cr%21t@h:x1").error().message(),
            "\"http://bob:....@h:x1\" is not an URL: parse \"http://bob:....@h:x1\": invalid port \":x1\" after host");
  // Every form the password can take in a text: as written, decoded, escaped
  // again for a URL, quoted.
  const std::string address = "http://mon:s3cr%21t@h:1";
  EXPECT_EQ(maskAddressPassword("a s3cr%21t b s3cr!t c \"s3cr!t\" d", address), "a .... b .... c \"....\" d");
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
        release_->Recv();  // nothing more until the test ends
        sink.done();
        return true;
      });
    });
    server_.Get("/hang", [this](const httplib::Request&, httplib::Response& res) {
      (void)entered_->TrySend(Unit{});
      release_->Recv();
      res.set_content("late", "text/plain");
    });
    server_.Get("/private", [](const httplib::Request& req, httplib::Response& res) {
      // mon:p!ss@:x
      if (req.get_header_value("Authorization") != "Basic bW9uOnAhc3NAOng=") res.status = 401;
      res.set_content("ok", "text/plain");
    });
    server_.set_keep_alive_max_count(1);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    ASSERT_TRUE(tq::testing::Eventually([this] { return server_.is_running(); }));
  }
  void TearDown() override {
    release_->Close();
    server_.stop();
    thread_.join();
  }
  std::string Addr() { return "127.0.0.1:" + std::to_string(port_) + "/"; }

  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::shared_ptr<Chan<Unit>> entered_ = MakeChan<Unit>(8);
  std::shared_ptr<Signal> release_ = MakeSignal();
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
  // The server sends nothing more: only the Close ends this read.
  std::thread closer([&] { db->Close(); });
  line = s->reader->ReadBytes('\n');
  closer.join();
  EXPECT_FALSE(line.ok()) << "the incomplete line is dropped";
  s->cancel();  // after Close: harmless
}

// The address's password goes to the server in the authorization header, and
// into no error text, in whatever form.
TEST_F(VitessClientTest, CredentialsReachTheServerButNoErrorText) {
  const std::string user = "http://mon:p%21ss%40:x@";
  std::shared_ptr<vitessDB> db = *NewVitessDB(user + "127.0.0.1:" + std::to_string(port_));
  EXPECT_EQ(*db->StringRequest("/private"), "ok");
  EXPECT_EQ(db->String(), "http://mon:....@127.0.0.1:" + std::to_string(port_));
  for (const std::string& address : {user + "127.0.0.1:1", user + "127.0.0.1:" + std::to_string(port_) + "/x"}) {
    Result<std::shared_ptr<vitessDB>> r = TryConnectingTo(address);
    ASSERT_FALSE(r.ok());
    const std::string text = r.error().message();
    for (const char* secret : {"p%21ss", "p!ss", "p%21ss%40:x", "p!ss@:x"}) {
      EXPECT_EQ(text.find(secret), std::string::npos) << text;
    }
  }
}

// A request ends when the client's cancel signal closes (the agent's quit).
TEST_F(VitessClientTest, CancelEndsARequestInProgress) {
  auto quit = MakeSignal();
  std::shared_ptr<vitessDB> db = *NewVitessDB(Addr(), quit);
  std::thread canceller([&] {
    entered_->Recv();
    quit->Close();
  });
  Result<std::string> r = db->StringRequest("/hang");
  canceller.join();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(ErrorCode::kCanceled)) << r.error().message();
}

// Whatever the proxy settings, a server on this host's loopback is dialled
// directly: a proxy cannot reach it, and its credentials must not pass one.
TEST_F(VitessClientTest, LoopbackServerBypassesTheProxy) {
  xnet::testing::HttpProxy proxy;
  xnet::TransportOptions opts;
  opts.proxy = [&](const xnet::Url&) -> Result<std::optional<xnet::Url>> {
    return std::optional<xnet::Url>(*xnet::ParseURL(proxy.url()));
  };
  xnet::SetDefaultTransport(xnet::NewCurlTransport(opts));
  for (const std::string host : {"127.0.0.1", "localhost"}) {
    std::shared_ptr<vitessDB> db = *NewVitessDB(host + ":" + std::to_string(port_));
    EXPECT_EQ(*db->StringRequest("/debug/health"), "ok") << host;
  }
  EXPECT_TRUE(proxy.requests().empty());
  // Other traffic keeps the configured transport.
  xnet::HttpRequest req;
  req.url = "http://127.0.0.1:" + std::to_string(port_) + "/debug/health";
  EXPECT_TRUE(xnet::DefaultTransport().RoundTrip(req).ok());
  EXPECT_EQ(proxy.requests().size(), 1u);
  xnet::SetDefaultTransport(nullptr);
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

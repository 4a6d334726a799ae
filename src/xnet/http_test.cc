#include "xnet/http.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "xnet/proxy/socks5.h"
#include "xnet/testing/http_proxy.h"
#include "log/testing/log_capture.h"
#include "xnet/testing/socks5_server.h"
#include "xnet/testing/test_pki.h"

namespace tq::xnet {
namespace {

using namespace std::chrono_literals;

class HttpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.Get("/hello", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("hi there", "text/plain");
    });
    server_.Get("/missing", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
    server_.Get("/moved", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("/hello");
    });
    server_.Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(req.get_header_value("X-Test") + ":" + req.body, "text/plain");
    });
    server_.Get("/slow", [](const httplib::Request&, httplib::Response& res) {
      std::this_thread::sleep_for(1s);
      res.set_content("late", "text/plain");
    });
    server_.Get("/stream", [this](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/plain", [this](size_t, httplib::DataSink& sink) {
        sink.write("line1\n", 6);
        // Then nothing more until the client goes away.
        for (int i = 0; i < 100 && !stop_; ++i) std::this_thread::sleep_for(50ms);
        sink.done();
        return true;
      });
    });
    server_.set_keep_alive_max_count(1);  // no idle connections to wait for at stop
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    for (int i = 0; i < 200 && !server_.is_running(); ++i) std::this_thread::sleep_for(5ms);
  }
  void TearDown() override {
    stop_ = true;
    server_.stop();
    thread_.join();
  }
  std::string Url(const std::string& path) { return "http://127.0.0.1:" + std::to_string(port_) + path; }

  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::unique_ptr<Transport> t_ = NewCurlTransport();
};

TEST_F(HttpTest, RoundTripStatusBodyHeadersAndNoRedirects) {
  HttpRequest req;
  req.url = Url("/hello");
  Result<HttpResponse> r = t_->RoundTrip(req);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->status_text, "200 OK");
  EXPECT_EQ(r->body, "hi there");
  EXPECT_EQ(r->Header("content-type").value_or(""), "text/plain");
  // The answer came compressed because the transport asked for it; the
  // caller sees it decoded, with no declared length.
  EXPECT_EQ(r->content_length, -1);
  EXPECT_FALSE(r->Header("Content-Encoding"));

  req.headers = {{"Accept-Encoding", "identity"}};
  r = t_->RoundTrip(req);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->body, "hi there");
  EXPECT_EQ(r->content_length, 8);
  req.headers.clear();

  req.url = Url("/missing");
  r = t_->RoundTrip(req);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->status, 404);

  req.url = Url("/moved");
  r = t_->RoundTrip(req);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->status, 302) << "redirects are the caller's business";

  HttpRequest post;
  post.method = "POST";
  post.url = Url("/echo");
  post.headers = {{"X-Test", "yes"}};
  post.body = "payload";
  r = t_->RoundTrip(post);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->body, "yes:payload");
}

TEST_F(HttpTest, ErrorsNameTheCallAndCarryCodes) {
  HttpRequest req;
  req.url = "http://127.0.0.1:1/nothing";
  Result<HttpResponse> r = t_->RoundTrip(req);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "Get \"http://127.0.0.1:1/nothing\": dial tcp 127.0.0.1:1: connect: connection refused");

  req.url = Url("/slow");
  req.timeout = 200ms;
  r = t_->RoundTrip(req);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(ErrorCode::kTimeout)) << r.error().message();
  EXPECT_EQ(r.error().message(), "Get \"" + req.url +
                                     "\": context deadline exceeded (Client.Timeout exceeded while awaiting headers)");

  req.timeout = Duration(0);
  req.cancel = MakeSignal();
  std::thread canceller([&] {
    std::this_thread::sleep_for(100ms);
    req.cancel->Close();
  });
  r = t_->RoundTrip(req);
  canceller.join();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(ErrorCode::kCanceled)) << r.error().message();

  HttpRequest bad;
  bad.url = "ftp://127.0.0.1/x";
  EXPECT_EQ(t_->RoundTrip(bad).error().message(), "Get \"ftp://127.0.0.1/x\": unsupported protocol scheme \"ftp\"");
}

TEST_F(HttpTest, StreamDeliversBodyAndCloseWakesReader) {
  HttpRequest req;
  req.url = Url("/stream");
  Result<std::unique_ptr<ResponseStream>> s = t_->Stream(req);
  ASSERT_TRUE(s.ok()) << s.error().message();
  ResponseStream& stream = **s;
  EXPECT_EQ(stream.Head().status, 200);
  char buf[64];
  Result<size_t> n = stream.Read(buf, sizeof buf);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(std::string(buf, *n), "line1\n");

  // The next read blocks; closing from another task ends it promptly.
  std::thread closer([&] {
    std::this_thread::sleep_for(100ms);
    stream.Close();
  });
  const auto start = SteadyClock::now();
  n = stream.Read(buf, sizeof buf);
  closer.join();
  EXPECT_FALSE(n.ok());
  EXPECT_LT(SteadyClock::now() - start, 1s);
}

TEST_F(HttpTest, StreamOfFailedStatusNeedNotBeRead) {
  HttpRequest req;
  req.url = Url("/missing");
  Result<std::unique_ptr<ResponseStream>> s = t_->Stream(req);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ((*s)->Head().status, 404);
  (*s)->Close();

  req.url = "http://127.0.0.1:1/";
  s = t_->Stream(req);
  EXPECT_FALSE(s.ok());
}


TEST_F(HttpTest, TimeLimitsOfTheTransport) {
  // No header within the limit after the request was sent.
  TransportOptions opts;
  opts.response_header_timeout = 300ms;
  std::unique_ptr<Transport> t = NewCurlTransport(opts);
  HttpRequest req;
  req.url = Url("/slow");
  Result<HttpResponse> r = t->RoundTrip(req);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(ErrorCode::kTimeout));
  EXPECT_EQ(r.error().message(), "Get \"" + req.url + "\": net/http: timeout awaiting response headers");

  // A request that outlives its limit is cancelled, and says so.
  opts = TransportOptions();
  opts.log_cancels = true;
  t = NewCurlTransport(opts);
  log::testing::LogCapture logs(log::INFO);
  req.url = Url("/slow?x=1");
  req.timeout = 200ms;
  r = t->RoundTrip(req);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(logs.Find("Cancelling request with uri \"/slow?x=1\"").find("[WARN]"), std::string::npos)
      << logs.text();
  EXPECT_NE(logs.Find("Request with uri \"/slow?x=1\" successfully cancelled after ").find("[WARN]"),
            std::string::npos);
}

// An HTTPS server whose certificate comes from a test authority.
class TlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("tq-tls-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    pki_ = testing::MakeTestPki(dir_.string());
    server_ = std::make_unique<httplib::SSLServer>(pki_.cert_file.c_str(), pki_.key_file.c_str());
    server_->Get("/hello", [](const httplib::Request&, httplib::Response& res) { res.set_content("secure", "text/plain"); });
    server_->set_keep_alive_max_count(1);
    port_ = server_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    for (int i = 0; i < 200 && !server_->is_running(); ++i) std::this_thread::sleep_for(5ms);
  }
  void TearDown() override {
    server_->stop();
    thread_.join();
    std::filesystem::remove_all(dir_);
  }
  Result<HttpResponse> Get(Transport& t, const std::string& host) {
    HttpRequest req;
    req.url = "https://" + host + ":" + std::to_string(port_) + "/hello";
    return t.RoundTrip(req);
  }

  std::filesystem::path dir_;
  testing::TestPki pki_;
  std::unique_ptr<httplib::SSLServer> server_;
  std::thread thread_;
  int port_ = 0;
};

TEST_F(TlsTest, TrustsTheGivenRootsOnlyAndSkipsChecksOnRequest) {
  TransportOptions opts;
  opts.root_certs_pem = pki_.ca_pem;
  std::unique_ptr<Transport> trusting = NewCurlTransport(opts);
  for (const std::string host : {"127.0.0.1", "localhost"}) {
    Result<HttpResponse> r = Get(*trusting, host);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->body, "secure");
  }

  // The system's roots do not know the test authority.
  std::unique_ptr<Transport> plain = NewCurlTransport(TransportOptions());
  Result<HttpResponse> r = Get(*plain, "127.0.0.1");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message().find("certificate"), std::string::npos) << r.error().message();

  // Roots replace the system's store: a bundle without the test authority fails too.
  opts.root_certs_pem = testing::MakeTestPki(dir_.string()).ca_pem;
  r = Get(*NewCurlTransport(opts), "127.0.0.1");
  ASSERT_FALSE(r.ok());

  opts = TransportOptions();
  opts.skip_certs = true;
  r = Get(*NewCurlTransport(opts), "127.0.0.1");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->body, "secure");
}

TEST_F(TlsTest, HttpProxyForwardsAndTunnels) {
  httplib::Server origin;
  origin.Get("/plain", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content("via " + req.get_header_value("Host"), "text/plain");
  });
  const int origin_port = origin.bind_to_any_port("127.0.0.1");
  std::thread origin_thread([&] { origin.listen_after_bind(); });
  for (int i = 0; i < 200 && !origin.is_running(); ++i) std::this_thread::sleep_for(5ms);

  testing::HttpProxy proxy;
  TransportOptions opts;
  opts.root_certs_pem = pki_.ca_pem;
  opts.proxy = [&](const xnet::Url&) -> Result<std::optional<xnet::Url>> {
    return std::optional<xnet::Url>(*ParseURL("http://bob:p%40ss@127.0.0.1:" + std::to_string(proxy.port())));
  };
  std::unique_ptr<Transport> t = NewCurlTransport(opts);

  HttpRequest req;
  req.url = "http://127.0.0.1:" + std::to_string(origin_port) + "/plain";
  Result<HttpResponse> r = t->RoundTrip(req);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->body, "via 127.0.0.1:" + std::to_string(origin_port));

  r = Get(*t, "localhost");  // TLS inside the CONNECT tunnel, checked against the test authority
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->body, "secure");

  const std::vector<std::string> seen = proxy.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], "GET " + req.url + " HTTP/1.1");
  EXPECT_EQ(seen[1], "CONNECT localhost:" + std::to_string(port_) + " HTTP/1.1");
  for (const std::string& auth : proxy.authorizations()) EXPECT_EQ(auth, "Basic Ym9iOnBAc3M=");  // bob:p@ss
  origin.stop();
  origin_thread.join();
}

TEST_F(TlsTest, Socks5DialerCarriesTlsAndLeavesNamesToTheProxy) {
  testing::Socks5ServerOptions sopts;
  sopts.user = "bob";
  sopts.password = "pw";
  sopts.hosts["backend.test"] = "127.0.0.1";
  sopts.hosts["localhost"] = "127.0.0.1";
  testing::Socks5Server socks(sopts);

  TransportOptions opts;
  opts.skip_certs = true;  // the certificate does not name backend.test
  opts.dialer = std::make_shared<proxy::socks5>(socks.addr(), "bob", "pw", proxy::Direct());
  std::unique_ptr<Transport> t = NewCurlTransport(opts);
  Result<HttpResponse> r = Get(*t, "backend.test");  // not resolvable here: only the proxy knows it
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->body, "secure");

  // The same through a socks5 proxy URL chosen per request, with the certificate checked.
  opts = TransportOptions();
  opts.root_certs_pem = pki_.ca_pem;
  opts.proxy = [&](const xnet::Url&) -> Result<std::optional<xnet::Url>> {
    return std::optional<xnet::Url>(*ParseURL("socks5://bob:pw@" + socks.addr()));
  };
  r = Get(*NewCurlTransport(opts), "localhost");
  ASSERT_TRUE(r.ok()) << r.error().message();

  const std::string port = std::to_string(port_);
  EXPECT_EQ(socks.targets(), (std::vector<std::string>{"backend.test:" + port, "localhost:" + port}));
  EXPECT_EQ(socks.logins(), (std::vector<std::string>{"bob:pw", "bob:pw"}));

  // A refusing proxy fails the request with its own words.
  testing::Socks5ServerOptions refusing;
  refusing.reply_code = 2;
  testing::Socks5Server no(refusing);
  opts = TransportOptions();
  opts.dialer = std::make_shared<proxy::socks5>(no.addr(), "", "", proxy::Direct());
  r = Get(*NewCurlTransport(opts), "localhost");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "Get \"https://localhost:" + port + "/hello\": proxy: SOCKS5 proxy at " + no.addr() +
                                     " failed to connect: connection forbidden");
}

class EnvProxyTest : public ::testing::Test {
 protected:
  void SetUp() override { Clear(); }
  void TearDown() override { Clear(); }
  static void Clear() {
    for (const char* v : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy",
                          "REQUEST_METHOD"}) {
      ::unsetenv(v);
    }
  }
  static std::string Pick(const ProxyFunc& f, const std::string& url) {
    Result<std::optional<xnet::Url>> p = f(*ParseURL(url));
    if (!p.ok()) return "error: " + p.error().message();
    return *p ? (*p)->host : "direct";
  }
};

TEST_F(EnvProxyTest, StandardRules) {
  ::setenv("HTTP_PROXY", "webproxy:3128", 1);
  ::setenv("https_proxy", "https://secureproxy:443", 1);
  ::setenv("NO_PROXY", "10.0.0.0/8, 192.168.1.5, .internal, example.org:8080, *.corp", 1);
  const ProxyFunc f = ProxyFromEnvironment();
  const std::pair<std::string, std::string> cases[] = {
      {"http://api.example.com/", "webproxy:3128"},
      {"https://api.example.com/", "secureproxy:443"},
      {"http://localhost:8080/", "direct"},
      {"http://127.0.0.2/", "direct"},
      {"http://[::1]/", "direct"},
      {"http://10.2.3.4/", "direct"},
      {"http://192.168.1.5/", "direct"},
      {"http://192.168.1.6/", "webproxy:3128"},
      {"http://a.internal/", "direct"},
      {"http://internal/", "webproxy:3128"},
      {"http://example.org:8080/", "direct"},
      {"http://www.example.org:8080/", "direct"},
      {"http://example.org/", "webproxy:3128"},
      {"http://x.corp/", "direct"},
      {"http://corp/", "webproxy:3128"},  // "*.corp" names hosts under corp only
  };
  for (const auto& [url, want] : cases) EXPECT_EQ(Pick(f, url), want) << url;

  ::setenv("NO_PROXY", "*", 1);
  EXPECT_EQ(Pick(ProxyFromEnvironment(), "http://api.example.com/"), "direct");
  ::setenv("REQUEST_METHOD", "GET", 1);
  ::unsetenv("NO_PROXY");
  EXPECT_EQ(Pick(ProxyFromEnvironment(), "http://api.example.com/"),
            "error: refusing to use HTTP_PROXY value in CGI environment");
}

}  // namespace
}  // namespace tq::xnet

#include "xnet/http.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <zlib.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "base/testing/eventually.h"
#include "log/testing/log_capture.h"
#include "xnet/proxy/socks5.h"
#include "xnet/testing/http_proxy.h"
#include "xnet/testing/socks5_server.h"
#include "xnet/testing/test_pki.h"

namespace tq::xnet {
namespace {

using namespace std::chrono_literals;

class HttpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.Get("/hello",
                [](const httplib::Request&, httplib::Response& res) { res.set_content("hi there", "text/plain"); });
    server_.Get("/missing", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
    server_.Get("/moved", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/hello"); });
    server_.Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(req.get_header_value("X-Test") + ":" + req.body, "text/plain");
    });
    server_.Get("/whoami", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(req.get_header_value("Authorization"), "text/plain");
    });
    // Says it has the request, then holds it until the test ends.
    server_.Get("/hang", [this](const httplib::Request&, httplib::Response& res) {
      (void)entered_->TrySend(Unit{});
      release_->Recv();
      res.set_content("late", "text/plain");
    });
    server_.Get("/big", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(std::string(std::stoul(req.get_param_value("n")), 'x'), "text/plain");
    });
    server_.Get("/chunked", [](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/plain", [](size_t offset, httplib::DataSink& sink) {
        if (offset >= 8192) {
          sink.done();
        } else {
          sink.write(std::string(1024, 'c').data(), 1024);
        }
        return true;
      });
    });
    // 4 MiB of zeros in about 4 KB: what a small answer can inflate to.
    server_.Get("/bomb", [this](const httplib::Request&, httplib::Response& res) {
      res.set_header("Content-Encoding", "gzip");
      res.set_content(bomb_, "application/octet-stream");
    });
    server_.Get("/stream", [this](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/plain", [this](size_t offset, httplib::DataSink& sink) {
        if (offset == 0) {
          sink.write("line1\n", 6);
          return true;
        }
        // Then nothing more until the test ends.
        release_->Recv();
        sink.done();
        return true;
      });
    });
    server_.set_keep_alive_max_count(1);  // no idle connections to wait for at stop
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    ASSERT_TRUE(tq::testing::Eventually([this] { return server_.is_running(); }));
  }
  void TearDown() override {
    release_->Close();
    server_.stop();
    thread_.join();
  }
  std::string Url(const std::string& path) { return "http://127.0.0.1:" + std::to_string(port_) + path; }

  static std::string Gzip(const std::string& data) {
    z_stream z{};
    deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&z, data.size()), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
  }

  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::shared_ptr<Chan<Unit>> entered_ = MakeChan<Unit>(8);
  std::shared_ptr<Signal> release_ = MakeSignal();
  const std::string bomb_ = Gzip(std::string(4 << 20, '\0'));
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
  EXPECT_EQ(r.error().message(),
            "Get \"http://127.0.0.1:1/nothing\": dial tcp 127.0.0.1:1: connect: connection refused");

  req.url = Url("/hang");
  req.timeout = 200ms;
  r = t_->RoundTrip(req);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(ErrorCode::kTimeout)) << r.error().message();
  EXPECT_EQ(r.error().message(),
            "Get \"" + req.url + "\": context deadline exceeded (Client.Timeout exceeded while awaiting headers)");

  // A call without a time limit ends as soon as its cancel signal closes.
  req.timeout = Duration(0);
  req.cancel = MakeSignal();
  std::thread canceller([&] {
    entered_->Recv();
    req.cancel->Close();
  });
  r = t_->RoundTrip(req);
  canceller.join();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(ErrorCode::kCanceled)) << r.error().message();
  // A signal closed before the call starts ends it at once.
  r = t_->RoundTrip(req);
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

  // The next read blocks; closing from another task ends it.
  std::thread closer([&] { stream.Close(); });
  n = stream.Read(buf, sizeof buf);
  closer.join();
  EXPECT_FALSE(n.ok());
}

// Whole answers are bounded, also after gzip decoding, and the error names
// the limit.
TEST_F(HttpTest, BodiesOverTheLimitFail) {
  struct Case {
    std::string path;
    int64_t limit;
    std::string error;  // empty: taken
  };
  const Case cases[] = {
      {"/big?n=1000", 1000, ""},
      {"/big?n=1001", 1000, "response body larger than the limit of 1000 bytes"},
      {"/chunked", 4096, "response body larger than the limit of 4096 bytes"},
      {"/chunked", 8192, ""},
      {"/bomb", 1 << 20, "response body larger than the limit of 1048576 bytes"},
      {"/bomb", 4 << 20, ""},
  };
  for (const Case& c : cases) {
    for (const char* encoding : {"", "identity"}) {
      SCOPED_TRACE(c.path + " " + std::to_string(c.limit) + " " + encoding);
      if (c.path == "/bomb" && *encoding != '\0') continue;
      HttpRequest req;
      req.url = Url(c.path);
      req.max_body = c.limit;
      if (*encoding != '\0') req.headers = {{"Accept-Encoding", encoding}};
      Result<HttpResponse> r = t_->RoundTrip(req);
      if (c.error.empty()) {
        ASSERT_TRUE(r.ok()) << r.error().message();
        EXPECT_EQ(static_cast<int64_t>(r->body.size()), c.limit);
      } else {
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().message(), "Get \"" + req.url + "\": " + c.error);
      }
    }
  }
}

// Credentials go in the authorization header: the URL, which error texts
// quote, never holds them.
TEST_F(HttpTest, BasicAuthTravelsInTheHeader) {
  HttpRequest req;
  req.url = Url("/whoami");
  req.auth = HttpRequest::BasicAuth{"mon", "p@ss:w0rd!"};
  Result<HttpResponse> r = t_->RoundTrip(req);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->body, "Basic bW9uOnBAc3M6dzByZCE=");
  req.url = "http://127.0.0.1:1/whoami";
  r = t_->RoundTrip(req);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message().find("p@ss"), std::string::npos) << r.error().message();
}

TEST(LoopbackHostTest, NamesAndAddresses) {
  for (const char* host :
       {"localhost", "LOCALHOST", "localhost.", "db.localhost", "127.0.0.1", "127.8.9.10", "::1", "[::1]"}) {
    EXPECT_TRUE(IsLoopbackHost(host)) << host;
  }
  for (const char* host : {"10.0.0.5", "localhost.example", "mylocalhost", "::2", "", "[::1"}) {
    EXPECT_FALSE(IsLoopbackHost(host)) << host;
  }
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
  req.url = Url("/hang");
  Result<HttpResponse> r = t->RoundTrip(req);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(ErrorCode::kTimeout));
  EXPECT_EQ(r.error().message(), "Get \"" + req.url + "\": net/http: timeout awaiting response headers");

  // A request that outlives its limit is cancelled, and says so.
  opts = TransportOptions();
  opts.log_cancels = true;
  t = NewCurlTransport(opts);
  log::testing::LogCapture logs(log::INFO);
  req.url = Url("/hang?x=1");
  req.timeout = 200ms;
  r = t->RoundTrip(req);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(logs.Find("Cancelling request with uri \"/hang?x=1\"").find("[WARN]"), std::string::npos) << logs.text();
  EXPECT_NE(logs.Find("Request with uri \"/hang?x=1\" successfully cancelled after ").find("[WARN]"),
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
    server_->Get("/hello",
                 [](const httplib::Request&, httplib::Response& res) { res.set_content("secure", "text/plain"); });
    server_->set_keep_alive_max_count(1);
    port_ = server_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    ASSERT_TRUE(tq::testing::Eventually([this] { return server_->is_running(); }));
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
  ASSERT_TRUE(tq::testing::Eventually([&] { return origin.is_running(); }));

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
    for (const char* v :
         {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy", "REQUEST_METHOD"}) {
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

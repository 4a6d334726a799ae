/*
 * Network set-up is tested end to end: real servers on loopback play the origin, the HTTP proxy
 * and the SOCKS5 proxy, and requests go through the installed default transport. What the servers
 * recorded then shows which way a request took. Where no traffic is wanted, the tests look into
 * the options themselves. Transport, client limit and environment variables are process-wide, so
 * the fixture resets them around each test.
 */
#include "xnet/netsetup.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "base/testing/eventually.h"
#include "xnet/proxy/per_host.h"
#include "xnet/proxy/socks5.h"
#include "xnet/testing/http_proxy.h"
#include "xnet/testing/socks5_server.h"
#include "xnet/testing/test_pki.h"

namespace tq::xnet {
namespace {

using namespace std::chrono_literals;

// A plain HTTP origin on loopback that says which Host it was asked for.
class Origin {
 public:
  // The port is bound before the thread starts, so `port_` is known when listening begins. The
  // constructor then waits until the server runs, and a test can send its request at once.
  Origin() {
    server_.Get("/who", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(req.get_header_value("Host"), "text/plain");
    });
    server_.set_keep_alive_max_count(1);  // no idle connections to wait for at stop
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    EXPECT_TRUE(tq::testing::Eventually([this] { return server_.is_running(); }));
  }
  ~Origin() {
    // Stopping makes the listen call return. Without it the join would wait forever.
    server_.stop();
    thread_.join();
  }
  std::string Url(const std::string& host) const { return "http://" + host + ":" + std::to_string(port_) + "/who"; }
  int port() const { return port_; }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
};

Result<HttpResponse> Get(Transport& t, const std::string& url) {
  HttpRequest req;
  req.url = url;
  return t.RoundTrip(req);
}

// Clears the proxy variables before each test as well as after it, since those of the machine
// running the tests would otherwise steer the "auto" cases.
class NetSetupTest : public ::testing::Test {
 protected:
  void SetUp() override { Clear(); }
  void TearDown() override {
    Clear();
    SetDefaultTransport(nullptr);
    SetDefaultClientTimeout(Duration::zero());
  }
  static void Clear() {
    for (const char* v : {"SOCKS_SERVER", "ALL_PROXY", "all_proxy", "NO_PROXY", "no_proxy", "HTTP_PROXY", "http_proxy",
                          "HTTPS_PROXY", "https_proxy"}) {
      ::unsetenv(v);
    }
  }
};

TEST_F(NetSetupTest, RefusesBadProxySettings) {
  const std::pair<std::string, std::string> cases[] = {
      {"ftp://proxy:21", "unknown scheme ftp"},
      {"proxy.local:3128", "unknown scheme proxy.local"},
      {"::1", "parse \"::1\": missing protocol scheme"},
      {"socks5://proxy:0", "proxy: invalid port in proxy:0"},
      {"socks5:///x", "proxy: invalid URL"},
  };
  for (const auto& [uri, want] : cases) {
    Error err = NetSetup(uri, false, false);
    // An Error is true when it holds a failure, so success elsewhere in these tests reads
    // ASSERT_FALSE(NetSetup(...)).
    ASSERT_TRUE(err) << uri;
    EXPECT_EQ(err.message(), want);
  }
}

TEST_F(NetSetupTest, InstallsTheTransportTheDialerAndTheClientLimit) {
  Origin origin;
  ASSERT_FALSE(NetSetup("", false, false));
  EXPECT_EQ(DefaultClientTimeout(), 60s);
  EXPECT_NE(dynamic_cast<timeoutCapableDialer*>(proxy::Direct().get()), nullptr);
  Result<HttpResponse> r = Get(DefaultTransport(), origin.Url("localhost"));
  ASSERT_TRUE(r.ok()) << r.error().message();
  // The origin answers with the Host header it received, so the body proves both that the request
  // arrived and that the name was sent unchanged.
  EXPECT_EQ(r->body, "localhost:" + std::to_string(origin.port()));

  Result<TransportOptions> opts = NetSetupOptions("", false, false);
  ASSERT_TRUE(opts.ok());
  EXPECT_EQ(opts->dial_timeout, 30s);
  EXPECT_EQ(opts->tls_handshake_timeout, 15s);
  EXPECT_EQ(opts->response_header_timeout, 30s);
  EXPECT_EQ(opts->idle_timeout, 180s);
  EXPECT_TRUE(opts->log_cancels);
  EXPECT_FALSE(opts->skip_certs);
  EXPECT_FALSE(opts->proxy);
}

TEST_F(NetSetupTest, HttpProxyExceptLinkLocal) {
  Origin origin;
  testing::HttpProxy proxy;
  Result<TransportOptions> opts = NetSetupOptions(proxy.url(), false, false);
  ASSERT_TRUE(opts.ok());
  // Asks the proxy function about a URL without sending anything, and gives the proxy's host and
  // port or "direct".
  auto pick = [&](const std::string& url) {
    Result<std::optional<xnet::Url>> p = opts->proxy(*ParseURL(url));
    return p.ok() && p->has_value() ? (*p)->host : std::string("direct");
  };
  EXPECT_EQ(pick("http://169.254.169.254/latest/meta-data"), "direct");
  EXPECT_EQ(pick("https://api.example.com/v2/events"), "127.0.0.1:" + std::to_string(proxy.port()));

  ASSERT_FALSE(NetSetup(proxy.url(), false, false));
  Result<HttpResponse> r = Get(DefaultTransport(), origin.Url("127.0.0.1"));
  ASSERT_TRUE(r.ok()) << r.error().message();
  // The full URL in the request line is the form a client sends to a proxy. An origin asked
  // directly would see only "/who".
  EXPECT_EQ(proxy.requests(), std::vector<std::string>{"GET " + origin.Url("127.0.0.1") + " HTTP/1.1"});
}

TEST_F(NetSetupTest, Socks5UriWithCredentialsAndNoPort) {
  Result<TransportOptions> opts = NetSetupOptions("socks5://bob:pw@proxy.example", false, false);
  ASSERT_TRUE(opts.ok());
  // The dialer's concrete type tells that SOCKS was chosen, and its fields show how the URL was
  // read: port 1080 is filled in where the URL gives none.
  auto* s = dynamic_cast<proxy::socks5*>(opts->dialer.get());
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->addr(), "proxy.example:1080");
  EXPECT_EQ(s->user(), "bob");

  // Through a real SOCKS5 server that insists on the password.
  Origin origin;
  testing::Socks5ServerOptions sopts;
  sopts.user = "bob";
  sopts.password = "pw";
  // "backend.test" is mapped only inside the SOCKS server. The request can succeed only if the
  // name travels to the proxy unresolved.
  sopts.hosts["backend.test"] = "127.0.0.1";
  testing::Socks5Server socks(sopts);
  ASSERT_FALSE(NetSetup("socks://bob:pw@" + socks.addr(), false, false));
  Result<HttpResponse> r = Get(DefaultTransport(), origin.Url("backend.test"));
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(socks.logins(), std::vector<std::string>{"bob:pw"});
  EXPECT_EQ(socks.targets(), std::vector<std::string>{"backend.test:" + std::to_string(origin.port())});
}

TEST_F(NetSetupTest, AutoTakesTheSocksProxyOfTheEnvironmentWithItsBypassList) {
  Origin origin;
  testing::Socks5ServerOptions sopts;
  sopts.hosts["backend.test"] = "127.0.0.1";
  // The server could reach localhost too, so a request missing from its list means the bypass
  // worked and not that the proxy failed.
  sopts.hosts["localhost"] = "127.0.0.1";
  testing::Socks5Server socks(sopts);
  ::setenv("ALL_PROXY", socks.addr().c_str(), 1);  // no scheme: SOCKS5
  ::setenv("NO_PROXY", "*.localhost", 1);
  ASSERT_FALSE(NetSetup("auto", false, false));

  Result<HttpResponse> r = Get(DefaultTransport(), origin.Url("localhost"));  // bypassed: direct
  ASSERT_TRUE(r.ok()) << r.error().message();
  r = Get(DefaultTransport(), origin.Url("backend.test"));  // only the proxy knows this name
  ASSERT_TRUE(r.ok()) << r.error().message();
  // One entry after two requests: the one to localhost never reached the proxy.
  EXPECT_EQ(socks.targets(), std::vector<std::string>{"backend.test:" + std::to_string(origin.port())});

  // ".localhost" is a host name, not a zone: localhost itself now goes through the proxy.
  ::setenv("NO_PROXY", ".localhost", 1);
  // Set-up runs again so that the changed variable takes effect.
  ASSERT_FALSE(NetSetup("auto", false, false));
  r = Get(DefaultTransport(), origin.Url("localhost"));
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(socks.targets().back(), "localhost:" + std::to_string(origin.port()));
}

TEST_F(NetSetupTest, AutoWithoutSocksUsesTheHttpProxyRules) {
  Origin origin;
  testing::HttpProxy proxy;
  ::setenv("HTTP_PROXY", proxy.url().c_str(), 1);
  ASSERT_FALSE(NetSetup("auto", false, false));
  // Loopback never goes through a proxy of the environment.
  Result<HttpResponse> r = Get(DefaultTransport(), origin.Url("127.0.0.1"));
  ASSERT_TRUE(r.ok()) << r.error().message();
  // The request succeeded and the proxy saw nothing, so it went direct.
  EXPECT_TRUE(proxy.requests().empty());
  Result<TransportOptions> opts = NetSetupOptions("auto", false, false);
  ASSERT_TRUE(opts.ok());
  // A host outside loopback is needed to see the rule pick the proxy. Only the function is asked,
  // so no request leaves the machine.
  Result<std::optional<xnet::Url>> p = opts->proxy(*ParseURL("http://api.example.com/"));
  ASSERT_TRUE(p.ok() && p->has_value());
  EXPECT_EQ((*p)->host, "127.0.0.1:" + std::to_string(proxy.port()));
}

TEST_F(NetSetupTest, EmbeddedRootsReplaceTheSystemStore) {
  Result<int> n = CountPEMCertificates(EmbeddedRootCertsPEM());
  ASSERT_TRUE(n.ok());
  EXPECT_GT(*n, 100);
  EXPECT_EQ(CountPEMCertificates("not a certificate").error().message(), "invalid PEM");
  // The BEGIN and END lines are in order here but the body is no certificate, so finding the
  // markers alone must not count.
  EXPECT_EQ(CountPEMCertificates("-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n").error().message(),
            "invalid PEM");

  Result<TransportOptions> opts = NetSetupOptions("", true, false);
  ASSERT_TRUE(opts.ok());
  EXPECT_EQ(opts->root_certs_pem, EmbeddedRootCertsPEM());

  // A server certified by a private authority is refused with the embedded
  // roots, and accepted once certificates are not checked.
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("tq-roots-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const testing::TestPki pki = testing::MakeTestPki(dir.string());
  httplib::SSLServer server(pki.cert_file.c_str(), pki.key_file.c_str());
  server.Get("/", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
  server.set_keep_alive_max_count(1);
  // Port 0 is not needed: the server picks a free port and returns it for the URL below.
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread thread([&] { server.listen_after_bind(); });
  EXPECT_TRUE(tq::testing::Eventually([&] { return server.is_running(); }));
  const std::string url = "https://localhost:" + std::to_string(port) + "/";

  // Server and URL stay the same for both requests and only `skip_certs` changes, so the different
  // outcome comes from the certificate check.
  ASSERT_FALSE(NetSetup("", true, false));
  Result<HttpResponse> r = Get(DefaultTransport(), url);
  EXPECT_FALSE(r.ok());
  ASSERT_FALSE(NetSetup("", true, true));
  r = Get(DefaultTransport(), url);
  EXPECT_TRUE(r.ok()) << r.error().message();

  server.stop();
  thread.join();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tq::xnet

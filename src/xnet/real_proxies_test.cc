// The transport through real proxy servers from the distribution: tinyproxy
// (HTTP proxy with Basic authentication, CONNECT tunnels) and Dante (SOCKS5).
// Each test is skipped when its server is not installed; both are started on
// loopback ports with configurations written here, and stopped afterwards.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/testing/eventually.h"
#include "xnet/netsetup.h"
#include "xnet/testing/loopback_server.h"
#include "xnet/testing/test_pki.h"

extern char** environ;

namespace tq::xnet {
namespace {

using testing::FreePort;

bool Listening(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  ::close(fd);
  return ok;
}

// A server program run for the length of a test.
class Child {
 public:
  Child(std::vector<std::string> argv, int port) {
    std::vector<char*> args;
    for (std::string& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    if (::posix_spawn(&pid_, args[0], nullptr, nullptr, args.data(), environ) != 0) pid_ = -1;
    if (pid_ > 0) tq::testing::Eventually([port] { return Listening(port); });
  }
  ~Child() { Stop(); }
  void Stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }
  bool running() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

class RealProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("tq-proxies-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    pki_ = testing::MakeTestPki(dir_.string());
    plain_.Get("/who", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content("via=" + req.get_header_value("Via"), "text/plain");
    });
    tls_ = std::make_unique<httplib::SSLServer>(pki_.cert_file.c_str(), pki_.key_file.c_str());
    tls_->Get("/who", [](const httplib::Request&, httplib::Response& res) { res.set_content("secure", "text/plain"); });
    for (httplib::Server* s : {&plain_, static_cast<httplib::Server*>(tls_.get())}) s->set_keep_alive_max_count(1);
    plain_port_ = plain_.bind_to_any_port("127.0.0.1");
    tls_port_ = tls_->bind_to_any_port("127.0.0.1");
    threads_.emplace_back([this] { plain_.listen_after_bind(); });
    threads_.emplace_back([this] { tls_->listen_after_bind(); });
    ASSERT_TRUE(tq::testing::Eventually([this] { return plain_.is_running() && tls_->is_running(); }));
  }
  void TearDown() override {
    plain_.stop();
    tls_->stop();
    for (std::thread& t : threads_) t.join();
    std::filesystem::remove_all(dir_);
    SetDefaultTransport(nullptr);
  }
  void Write(const std::string& name, const std::string& text) { std::ofstream(dir_ / name) << text; }
  Result<HttpResponse> Get(Transport& t, const std::string& url) {
    HttpRequest req;
    req.url = url;
    return t.RoundTrip(req);
  }
  std::string PlainUrl(const std::string& host) {
    return "http://" + host + ":" + std::to_string(plain_port_) + "/who";
  }
  std::string TlsUrl(const std::string& host) { return "https://" + host + ":" + std::to_string(tls_port_) + "/who"; }
  // The transport NetSetup would install, trusting the test authority.
  std::unique_ptr<Transport> Transport_(const std::string& proxy_uri) {
    Result<TransportOptions> opts = NetSetupOptions(proxy_uri, false, false);
    EXPECT_TRUE(opts.ok()) << opts.error().message();
    opts->root_certs_pem = pki_.ca_pem;
    return NewCurlTransport(std::move(*opts));
  }

  std::filesystem::path dir_;
  testing::TestPki pki_;
  httplib::Server plain_;
  std::unique_ptr<httplib::SSLServer> tls_;
  std::vector<std::thread> threads_;
  int plain_port_ = 0, tls_port_ = 0;
};

TEST_F(RealProxyTest, Tinyproxy) {
  if (!std::filesystem::exists("/usr/bin/tinyproxy")) GTEST_SKIP() << "tinyproxy is not installed";
  const int port = FreePort();
  Write("tinyproxy.conf", "Port " + std::to_string(port) +
                              "\nListen 127.0.0.1\nTimeout 30\nMaxClients 8\nAllow 127.0.0.1\n"
                              "BasicAuth bob s3cret\nViaProxyName \"tinyproxy\"\nLogLevel Info\n"
                              "LogFile \"" +
                              (dir_ / "tinyproxy.log").string() + "\"\n");
  Child proxy({"/usr/bin/tinyproxy", "-d", "-c", (dir_ / "tinyproxy.conf").string()}, port);
  ASSERT_TRUE(proxy.running() && Listening(port));
  const std::string proxy_url = "http://bob:s3cret@127.0.0.1:" + std::to_string(port);

  std::unique_ptr<Transport> t = Transport_(proxy_url);
  Result<HttpResponse> r = Get(*t, PlainUrl("127.0.0.1"));  // forwarded by the proxy
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->status, 200);
  EXPECT_NE(r->body.find("tinyproxy"), std::string::npos) << r->body;
  r = Get(*t, TlsUrl("localhost"));  // TLS inside a CONNECT tunnel, certificate checked
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->body, "secure");

  // Without the password the proxy answers 407 itself.
  r = Get(*Transport_("http://127.0.0.1:" + std::to_string(port)), PlainUrl("127.0.0.1"));
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->status, 407);

  std::ifstream log(dir_ / "tinyproxy.log");
  const std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("CONNECT localhost:" + std::to_string(tls_port_)), std::string::npos) << text;
}

TEST_F(RealProxyTest, Dante) {
  if (!std::filesystem::exists("/usr/sbin/danted")) GTEST_SKIP() << "dante-server is not installed";
  const int port = FreePort();
  Write("danted.conf", "logoutput: " + (dir_ / "danted.log").string() +
                           "\ninternal: 127.0.0.1 port = " + std::to_string(port) +
                           "\nexternal: 127.0.0.1\nclientmethod: none\nsocksmethod: none\n"
                           "user.privileged: root\nuser.unprivileged: nobody\n"
                           "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 log: connect }\n"
                           "socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 log: connect }\n");
  Child proxy({"/usr/sbin/danted", "-f", (dir_ / "danted.conf").string(), "-N", "1"}, port);
  ASSERT_TRUE(proxy.running() && Listening(port));
  const std::string proxy_url = "socks5://127.0.0.1:" + std::to_string(port);

  std::unique_ptr<Transport> t = Transport_(proxy_url);
  Result<HttpResponse> r = Get(*t, PlainUrl("localhost"));  // the name is resolved by the proxy
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->body, "via=");
  r = Get(*t, TlsUrl("localhost"));  // TLS through the SOCKS tunnel
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->body, "secure");

  // With the proxy gone, new connections fail: the traffic went through it.
  proxy.Stop();
  r = Get(*Transport_(proxy_url), PlainUrl("localhost"));
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message().find("dial tcp 127.0.0.1:" + std::to_string(port)), std::string::npos)
      << r.error().message();
}

}  // namespace
}  // namespace tq::xnet

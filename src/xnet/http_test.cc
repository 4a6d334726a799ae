#include "xnet/http.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <thread>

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
  EXPECT_EQ(r->content_length, 8);
  EXPECT_EQ(r->Header("content-type").value_or(""), "text/plain");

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
  EXPECT_EQ(r.error().message().rfind("Get \"http://127.0.0.1:1/nothing\": ", 0), 0u) << r.error().message();

  req.url = Url("/slow");
  req.timeout = 200ms;
  r = t_->RoundTrip(req);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(ErrorCode::kTimeout)) << r.error().message();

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

}  // namespace
}  // namespace tq::xnet

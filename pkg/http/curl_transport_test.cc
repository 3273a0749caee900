// What CurlTransport decides before touching the network, and how a cancellation ends an
// exchange; the exchanges themselves are shown by the process test against loopback servers.
#include "pkg/http/curl_transport.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "pkg/errors/matchers.h"

namespace http {
namespace {

using ::errors::HasKind;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

errors::TransportError::Reason ReasonOf(const Result<Response>& r) {
  return errors::As<errors::TransportError>(r.error())->reason;
}

bool SentOf(const Result<Response>& r) { return errors::As<errors::TransportError>(r.error())->sent; }

// A loopback listener for one connection, on a port of its own.
struct Listener {
  Listener() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ok = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0 &&
         ::listen(fd, 1) == 0 &&
         ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
    port = ntohs(addr.sin_port);
  }
  ~Listener() {
    if (fd >= 0) ::close(fd);
  }
  std::string Url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port) + std::string(path);
  }
  int fd = -1;
  bool ok = false;
  int port = 0;
};

// Reads one request's head from `conn`.
std::string ReadHead(int conn) {
  std::string seen;
  char buf[512];
  while (seen.find("\r\n\r\n") == std::string::npos) {
    const ssize_t n = ::read(conn, buf, sizeof buf);
    if (n <= 0) break;
    seen.append(buf, static_cast<size_t>(n));
  }
  return seen;
}

Request Post(std::string url, std::string body) {
  Request r;
  r.method = "POST";
  r.url = std::move(url);
  r.body = std::move(body);
  return r;
}

Request Get(std::string url, std::vector<Header> headers = {}) {
  Request r;
  r.url = std::move(url);
  r.headers = std::move(headers);
  return r;
}

TEST(CurlTransportTest, NewRejectsBadOptions) {
  CurlOptions missingCa;
  missingCa.caFile = "/nonexistent/ca.pem";
  EXPECT_THAT(CurlTransport::New(missingCa),
              errors::PrintsAs("cannot read CA bundle /nonexistent/ca.pem"));
  CurlOptions noTimeout;
  noTimeout.timeout = 0ms;
  EXPECT_THAT(CurlTransport::New(noTimeout), errors::PrintsAs("HTTP time-outs must be positive"));
  CurlOptions negativeConnect;
  negativeConnect.connectTimeout = -1ms;
  EXPECT_THAT(CurlTransport::New(negativeConnect), Not(errors::IsOk()));
  EXPECT_THAT(CurlTransport::New(), errors::IsOk());
}

TEST(CurlTransportTest, PastDeadlineFailsAtOnceWithoutSending) {
  auto transport = CurlTransport::New();
  ASSERT_THAT(transport, errors::IsOk());
  // Port 1 on loopback refuses; a connect error would show that the request went out.
  auto r = transport->Send(context::Context::WithTimeout(-1ms),
                           Post("http://127.0.0.1:1/p?token=SECRET", "SECRET"));
  ASSERT_THAT(r, HasKind<errors::TransportError>());
  EXPECT_EQ(ReasonOf(r), errors::TransportError::Reason::kTimeout);
  EXPECT_THAT(
      r, errors::PrintsAs("POST http://127.0.0.1:1/p: context deadline exceeded before sending"));
}

TEST(CurlTransportTest, CancelledContextFailsAtOnceWithoutSending) {
  auto transport = CurlTransport::New();
  ASSERT_THAT(transport, errors::IsOk());
  auto cancellation = std::make_shared<context::Cancellation>();
  cancellation->Cancel("interrupted by SIGINT");
  auto r = transport->Send(context::Context::WithCancellation(cancellation),
                           Post("http://127.0.0.1:1/p?token=SECRET", "SECRET"));
  ASSERT_THAT(r, HasKind<errors::TransportError>());
  EXPECT_EQ(ReasonOf(r), errors::TransportError::Reason::kCancelled);
  EXPECT_FALSE(SentOf(r));
  EXPECT_THAT(r, errors::PrintsAs("POST http://127.0.0.1:1/p: interrupted by SIGINT"));
}

// The peer answers in full and only then is the run interrupted: the reply is the exchange's
// answer, whichever of the two the transport notices first.
TEST(CurlTransportTest, ReplyThatArrivedWithTheInterruptIsUsed) {
  Listener listener;
  ASSERT_TRUE(listener.ok);
  auto cancellation = std::make_shared<context::Cancellation>();
  std::thread peer([&] {
    const int conn = ::accept(listener.fd, nullptr, nullptr);
    ReadHead(conn);
    constexpr std::string_view kReply =
        "HTTP/1.1 200 OK\r\nContent-Length: 4\r\nContent-Type: text/plain\r\n\r\ndone";
    [[maybe_unused]] const ssize_t n = ::write(conn, kReply.data(), kReply.size());
    cancellation->Cancel("interrupted by SIGTERM");
    char rest;
    [[maybe_unused]] const ssize_t m = ::read(conn, &rest, 1);  // until the client hangs up
    ::close(conn);
  });
  auto transport = CurlTransport::New({.timeout = 120s});
  ASSERT_THAT(transport, errors::IsOk());
  auto r = transport->Send(context::Context::WithCancellation(cancellation),
                           Get(listener.Url("/answer")));
  transport = Fail(errors::Error("closed"));  // hangs up, so that the peer ends
  peer.join();
  ASSERT_THAT(r, errors::IsOk());
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "done");
}

// Nothing listens on port 1: the connection is refused before any request could leave.
TEST(CurlTransportTest, FailureBeforeSendingSaysNothingWasSent) {
  auto transport = CurlTransport::New();
  ASSERT_THAT(transport, errors::IsOk());
  auto r = transport->Send(context::Context::Background(), Post("http://127.0.0.1:1/p", "x"));
  ASSERT_THAT(r, HasKind<errors::TransportError>());
  EXPECT_EQ(ReasonOf(r), errors::TransportError::Reason::kConnect);
  EXPECT_FALSE(SentOf(r));
}

// A peer that reads the request and never answers: the exchange ends when the context is
// cancelled, not at the transport's time-out.
TEST(CurlTransportTest, CancellationEndsAnExchangeInFlight) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), len), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);

  auto cancellation = std::make_shared<context::Cancellation>();
  std::thread peer([&] {
    const int conn = ::accept(listener, nullptr, nullptr);
    std::string seen;
    char buf[512];
    while (seen.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::read(conn, buf, sizeof buf);
      if (n <= 0) break;
      seen.append(buf, static_cast<size_t>(n));
    }
    cancellation->Cancel("interrupted by SIGTERM");  // the request is in, no answer will come
    char rest;
    [[maybe_unused]] const ssize_t n = ::read(conn, &rest, 1);  // until the client hangs up
    ::close(conn);
  });

  auto transport = CurlTransport::New({.timeout = 120s});
  ASSERT_THAT(transport, errors::IsOk());
  const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/hold";
  auto r = transport->Send(context::Context::WithCancellation(cancellation), Get(url));
  peer.join();
  ::close(listener);
  ASSERT_THAT(r, HasKind<errors::TransportError>());
  EXPECT_EQ(ReasonOf(r), errors::TransportError::Reason::kCancelled);
  EXPECT_TRUE(SentOf(r));  // the peer has it: it may act on it
  EXPECT_THAT(r, errors::PrintsAs("GET " + url + ": interrupted by SIGTERM"));
}

TEST(CurlTransportTest, LineBreaksInHeadersAreRefused) {
  auto transport = CurlTransport::New();
  ASSERT_THAT(transport, errors::IsOk());
  struct Row {
    const char* name;
    Header header;
    std::string want;
  };
  const Row rows[] = {
      {"value smuggling a header",
       {"Authorization", "Bearer SECRET\r\nX-Admin: 1"},
       "GET http://127.0.0.1:1/: header Authorization is not valid in HTTP"},
      {"name with a line break",
       {"X-A\nB", "v"},
       "GET http://127.0.0.1:1/: header name is not valid in HTTP"},
      {"name with a colon",
       {"X-A: b", "v"},
       "GET http://127.0.0.1:1/: header name is not valid in HTTP"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto r =
        transport->Send(context::Context::Background(), Get("http://127.0.0.1:1/", {row.header}));
    ASSERT_THAT(r, HasKind<errors::TransportError>());
    EXPECT_EQ(ReasonOf(r), errors::TransportError::Reason::kOther);
    EXPECT_THAT(r, errors::PrintsAs(row.want));
  }
}

TEST(CurlTransportTest, UrlWithoutSchemeIsRefused) {
  auto transport = CurlTransport::New();
  ASSERT_THAT(transport, errors::IsOk());
  // libcurl alone would send this as plain http.
  auto r = transport->Send(context::Context::Background(), Get("127.0.0.1:1/p?token=SECRET"));
  ASSERT_THAT(r, HasKind<errors::TransportError>());
  EXPECT_EQ(ReasonOf(r), errors::TransportError::Reason::kOther);
  EXPECT_THAT(r, errors::PrintsAs("GET <malformed URL>: not an absolute http or https URL"));
}

TEST(CurlTransportTest, MovedTransportStillSends) {
  auto made = CurlTransport::New();
  ASSERT_THAT(made, errors::IsOk());
  CurlTransport moved = std::move(*made);
  auto r = moved.Send(context::Context::Background(), Get("http://127.0.0.1:1/"));
  ASSERT_THAT(r, HasKind<errors::TransportError>());
  EXPECT_EQ(ReasonOf(r), errors::TransportError::Reason::kConnect);
  EXPECT_THAT(r.error().String(), HasSubstr("GET http://127.0.0.1:1/: "));
}

}  // namespace
}  // namespace http

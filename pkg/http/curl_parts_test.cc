#include "pkg/http/curl_parts.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace http {
namespace {

using ::testing::ElementsAre;
using ::testing::FieldsAre;
using namespace std::chrono_literals;

TEST(RedactedUrlTest, KeepsSchemeHostPortAndPathOnly) {
  struct Row {
    const char* name;
    std::string url;
    std::optional<std::string> want;
  };
  const Row rows[] = {
      {"default https port", "https://kms.us-east-1.amazonaws.com/",
       "https://kms.us-east-1.amazonaws.com:443/"},
      {"default http port", "http://127.0.0.1/x", "http://127.0.0.1:80/x"},
      {"explicit port", "http://127.0.0.1:8080/a/b", "http://127.0.0.1:8080/a/b"},
      {"no path", "https://acct.snowflakecomputing.com",
       "https://acct.snowflakecomputing.com:443/"},
      {"query and fragment dropped",
       "https://h/session/v1/login-request?request_id=1&token=SECRET#frag",
       "https://h:443/session/v1/login-request"},
      {"user information dropped", "https://user:SECRET@h:444/p", "https://h:444/p"},
      {"ipv6 host", "http://[::1]:9000/p", "http://[::1]:9000/p"},
      {"relative", "/only/a/path?token=SECRET", std::nullopt},
      {"no scheme, which libcurl would take for http", "host.example/p", std::nullopt},
      {"garbage", "ht tp://x y?SECRET", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(RedactedUrl(row.url), row.want);
  }
}

TEST(ScrubCurlMessageTest, TakesOutUserInformationAndQuery) {
  struct Row {
    const char* name;
    std::string message;
    std::string query;
    std::string want;
  };
  const Row rows[] = {
      {"plain message kept", "Failed to connect to 127.0.0.1 port 1 after 0 ms: Connection refused",
       "", "Failed to connect to 127.0.0.1 port 1 after 0 ms: Connection refused"},
      {"proxy password", "Unsupported proxy scheme for 'socks9://bob:SECRET@proxy:1080'", "",
       "Unsupported proxy scheme for 'socks9://***@proxy:1080'"},
      {"proxy without scheme", "Unsupported proxy syntax in 'bob:SECRET@proxy:x'", "",
       "Unsupported proxy syntax in '***@proxy:x'"},
      {"two addresses", "a://u:p@h1 and b://v:q@h2", "", "a://***@h1 and b://***@h2"},
      {"query", "bad request /p?X-Amz-Signature=abc&t=1 here", "X-Amz-Signature=abc&t=1",
       "bad request /p?... here"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(ScrubCurlMessage(row.message, row.query), row.want);
  }
}

TEST(ReasonForTest, GroupsLibcurlCodes) {
  using Reason = errors::TransportError::Reason;
  struct Row {
    CURLcode code;
    Reason want;
    const char* message = "";
  };
  const Row rows[] = {
      // A reset during the TLS handshake may pass on another attempt; a refused peer never.
      {CURLE_SSL_CONNECT_ERROR, Reason::kConnect, "Recv failure: Connection reset by peer"},
      {CURLE_SSL_CONNECT_ERROR, Reason::kConnect,
       "OpenSSL SSL_connect: Connection reset by peer in connection to 127.0.0.1:443 "},
      {CURLE_SSL_CONNECT_ERROR, Reason::kTls,
       "error:0A000410:SSL routines::sslv3 alert handshake failure"},
      {CURLE_PEER_FAILED_VERIFICATION, Reason::kTls, "Connection reset by peer"},
      {CURLE_COULDNT_RESOLVE_HOST, Reason::kConnect},
      {CURLE_COULDNT_CONNECT, Reason::kConnect},
      {CURLE_COULDNT_RESOLVE_PROXY, Reason::kConnect},
      {CURLE_OPERATION_TIMEDOUT, Reason::kTimeout},
      {CURLE_PEER_FAILED_VERIFICATION, Reason::kTls},
      {CURLE_SSL_CONNECT_ERROR, Reason::kTls},
      {CURLE_SSL_CACERT_BADFILE, Reason::kTls},
      {CURLE_SEND_ERROR, Reason::kSend},
      {CURLE_RECV_ERROR, Reason::kReceive},
      {CURLE_GOT_NOTHING, Reason::kReceive},
      {CURLE_PARTIAL_FILE, Reason::kReceive},
      {CURLE_URL_MALFORMAT, Reason::kOther},
      {CURLE_UNSUPPORTED_PROTOCOL, Reason::kOther},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(curl_easy_strerror(row.code)) + " " + row.message);
    EXPECT_EQ(ReasonFor(row.code, row.message), row.want);
  }
}

TEST(ExchangeLimitTest, RequestThenDefaultThenDeadline) {
  const auto now = context::Context::Clock::now();
  struct Row {
    const char* name;
    std::optional<context::Context::Clock::time_point> deadline;
    std::chrono::milliseconds requested;
    std::optional<std::chrono::milliseconds> want;
  };
  const Row rows[] = {
      {"default when none asked", std::nullopt, 0ms, 60'000ms},
      {"request overrides default", std::nullopt, 500ms, 500ms},
      {"request may exceed default", std::nullopt, 90'000ms, 90'000ms},
      {"later deadline changes nothing", now + 10s, 500ms, 500ms},
      {"sooner deadline wins", now + 200ms, 500ms, 200ms},
      {"sooner deadline cuts the default", now + 2s, 0ms, 2'000ms},
      {"part of a millisecond rounds up, never to zero", now + 1us, 500ms, 1ms},
      {"deadline now", now, 500ms, std::nullopt},
      {"deadline past", now - 1s, 500ms, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(ExchangeLimit(row.deadline, now, row.requested, 60'000ms), row.want);
  }
}

TEST(HeaderCollectorTest, KeepsFinalResponsesHeadersInOrder) {
  HeaderCollector c;
  for (std::string_view line :
       {"HTTP/1.1 100 Continue\r\n", "\r\n", "HTTP/1.1 503 Service Unavailable\r\n",
        "X-Amzn-RequestId: abc\r\n", "content-type:application/json \r\n", "Set-Cookie: a=1\r\n",
        "Set-Cookie: b=2\r\n", "X-Folded: one\r\n", "\t two\r\n", "X-Empty:\r\n",
        "no colon here\r\n", "\r\n"}) {
    c.AddLine(line);
  }
  EXPECT_THAT(c.Take(), ElementsAre(FieldsAre("X-Amzn-RequestId", "abc"),
                                    FieldsAre("content-type", "application/json"),
                                    FieldsAre("Set-Cookie", "a=1"), FieldsAre("Set-Cookie", "b=2"),
                                    FieldsAre("X-Folded", "one two"), FieldsAre("X-Empty", "")));
}

TEST(HeaderCollectorTest, ProxyConnectAnswerIsDropped) {
  HeaderCollector c;
  for (std::string_view line : {"HTTP/1.1 200 Connection established\r\n", "Proxy-Agent: p\r\n",
                                "\r\n", "HTTP/2 200 \r\n", "date: now\r\n", "\r\n"}) {
    c.AddLine(line);
  }
  EXPECT_THAT(c.Take(), ElementsAre(FieldsAre("date", "now")));
}

// The gate at the moment of sending: one send per exchange, and none once the context is
// cancelled, even on a connection that was set up before the interrupt.
TEST(SendGateTest, LetsOneRequestGoAndNoneAfterCancellation) {
  auto cancellation = std::make_shared<context::Cancellation>();
  const auto ctx = context::Context::WithCancellation(cancellation);
  SendGate gate{&ctx};
  EXPECT_EQ(GateSend(&gate, nullptr, nullptr, 0, 0), CURL_PREREQFUNC_OK);
  EXPECT_EQ(GateSend(&gate, nullptr, nullptr, 0, 0), CURL_PREREQFUNC_ABORT);  // libcurl's resend
  EXPECT_EQ(gate.sends, 2);
  EXPECT_FALSE(gate.cancelled);

  SendGate late{&ctx};
  cancellation->Cancel("interrupted by SIGTERM");
  EXPECT_EQ(GateSend(&late, nullptr, nullptr, 0, 0), CURL_PREREQFUNC_ABORT);
  EXPECT_EQ(late.sends, 0);
  EXPECT_TRUE(late.cancelled);
}

}  // namespace
}  // namespace http

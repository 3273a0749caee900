#include "pkg/http/curl_parts.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <utility>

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

// The variables libcurl reads for each scheme, in its order; an empty one counts as unset.
TEST(ProxyForTest, ReadsTheVariablesLibcurlReads) {
  struct Row {
    const char* name;
    std::map<std::string, std::string> env;
    const char* scheme;
    std::optional<std::pair<std::string, std::string>> want;
  };
  using P = std::pair<std::string, std::string>;
  const Row rows[] = {
      {"none", {}, "https", std::nullopt},
      {"lower case first",
       {{"https_proxy", "http://a:1"}, {"HTTPS_PROXY", "http://b:2"}},
       "https",
       P{"https_proxy", "a:1"}},
      {"empty is unset",
       {{"https_proxy", ""}, {"HTTPS_PROXY", "http://b:2"}},
       "https",
       P{"HTTPS_PROXY", "b:2"}},
      {"all_proxy after", {{"ALL_PROXY", "http://c:3"}}, "https", P{"ALL_PROXY", "c:3"}},
      {"HTTP_PROXY never", {{"HTTP_PROXY", "http://d:4"}}, "http", std::nullopt},
      {"http_proxy", {{"http_proxy", "d:4"}}, "http", P{"http_proxy", "d:4"}},
      {"https proxy for http:// only", {{"HTTPS_PROXY", "http://b:2"}}, "http", std::nullopt},
      {"credentials left out, default port",
       {{"HTTPS_PROXY", "http://user:secret@proxy.corp"}},
       "https",
       P{"HTTPS_PROXY", "proxy.corp:1080"}},
      {"TLS proxy default port",
       {{"HTTPS_PROXY", "https://proxy.corp"}},
       "https",
       P{"HTTPS_PROXY", "proxy.corp:443"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto got = ProxyFor(row.scheme, [&](const char* name) -> const char* {
      const auto it = row.env.find(name);
      return it == row.env.end() ? nullptr : it->second.c_str();
    });
    if (!row.want) {
      EXPECT_FALSE(got);
      continue;
    }
    ASSERT_TRUE(got);
    EXPECT_EQ(got->variable, row.want->first);
    EXPECT_EQ(got->address, row.want->second);
  }
}

// Only failures that show the proxy was in the way are said as the proxy's; a refused tunnel is
// final.
TEST(ProxyFailureForTest, NamesTheProxyWhereItWasInTheWay) {
  using Reason = errors::TransportError::Reason;
  const ProxySource proxy{"HTTPS_PROXY", "127.0.0.1:3128"};
  const auto refused = ProxyFailureFor(
      proxy, "sts.amazonaws.com:443",
      {CURLE_RECV_ERROR, "CONNECT tunnel failed, response 407", 407, "127.0.0.1", 3128});
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->reason, Reason::kProxy);
  EXPECT_EQ(refused->text,
            "the proxy 127.0.0.1:3128 (from HTTPS_PROXY) refused the tunnel to "
            "sts.amazonaws.com:443: it answered CONNECT with status 407");
  const auto badGateway = ProxyFailureFor(
      proxy, "h:443", {CURLE_RECV_ERROR, "CONNECT tunnel failed, response 502", 502});
  ASSERT_TRUE(badGateway);
  EXPECT_EQ(badGateway->reason, Reason::kConnect);

  const auto down = ProxyFailureFor(
      proxy, "h:443",
      {CURLE_COULDNT_CONNECT,
       "Failed to connect to 127.0.0.1 port 3128 after 0 ms: Couldn't connect to server"});
  ASSERT_TRUE(down);
  EXPECT_EQ(down->reason, Reason::kConnect);
  EXPECT_THAT(down->text, ::testing::StartsWith(
                              "cannot connect to the proxy 127.0.0.1:3128 (from HTTPS_PROXY): "
                              "Failed to connect"));
  // A tunnel never answered, whichever limit ran out first.
  for (const std::string_view said :
       {"Proxy CONNECT aborted due to timeout", "Connection timed out after 3000 milliseconds"}) {
    const auto hung =
        ProxyFailureFor(proxy, "h:443", {CURLE_OPERATION_TIMEDOUT, said, 0, "127.0.0.1", 3128});
    ASSERT_TRUE(hung) << said;
    EXPECT_EQ(hung->reason, Reason::kTimeout);
    EXPECT_EQ(hung->text,
              "the proxy 127.0.0.1:3128 (from HTTPS_PROXY) did not open the tunnel "
              "to h:443 in time: " +
                  std::string(said));
  }
  EXPECT_TRUE(ProxyFailureFor({"https_proxy", "proxy.corp:3128"}, "h:443",
                              {CURLE_OPERATION_TIMEDOUT, "timed out", 0, "10.1.2.3", 3128}));

  // NO_PROXY sent it straight to the target: not the proxy's failure.
  EXPECT_FALSE(ProxyFailureFor(
      proxy, "h:443",
      {CURLE_COULDNT_CONNECT,
       "Failed to connect to 127.0.0.1 port 31280 after 0 ms: Couldn't connect to server"}));
  EXPECT_FALSE(ProxyFailureFor(proxy, "h:443",
                               {CURLE_OPERATION_TIMEDOUT,
                                "Connection timed out after 10001 "
                                "milliseconds",
                                0, "127.0.0.1", 443}));
  // Through the tunnel, the target itself was slow: a new tunnel, or one kept from before.
  EXPECT_FALSE(ProxyFailureFor(proxy, "h:443",
                               {CURLE_OPERATION_TIMEDOUT,
                                "Operation timed out after 10001 "
                                "milliseconds",
                                200, "127.0.0.1", 3128}));
  EXPECT_FALSE(ProxyFailureFor(proxy, "h:443",
                               {CURLE_OPERATION_TIMEDOUT,
                                "Operation timed out after 10001 "
                                "milliseconds",
                                0, "127.0.0.1", 3128, true}));
  const ProxySource v6{"https_proxy", "[::1]:3128"};
  EXPECT_TRUE(ProxyFailureFor(
      v6, "h:443",
      {CURLE_COULDNT_CONNECT,
       "Failed to connect to ::1 port 3128 after 0 ms: Couldn't connect to server"}));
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

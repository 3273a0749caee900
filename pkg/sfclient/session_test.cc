// The login, statement and close exchanges against answers in the shapes the service records.
#include "pkg/sfclient/session.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>

#include "pkg/crypto/crypto.h"
#include "pkg/errors/matchers.h"
#include "pkg/http/fake_transport.h"
#include "pkg/log/log.h"
#include "pkg/sfclient/jwt.h"
#include "pkg/sfclient/test_keys.h"
#include "pkg/timeutil/fake_clock.h"

namespace sfclient {
namespace {

using errors::HasKind;
using errors::IsOk;
using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using json = nlohmann::json;

// The password and key-pair logins in these tests are answered with this body. Its two token
// strings reappear in the Authorization checks: "session token" on statements, "master token" on a
// renewal. The roleName ANALYST is the role the session starts in, which matters once a new login
// has to take an earlier role back.
constexpr char kLoginOk[] = R"({"data":{"masterToken":"master token","token":"session token",
  "validityInSeconds":3600,"masterValidityInSeconds":14400,"displayUserName":"TEST_USER",
  "serverVersion":"8.48.0 b2024121104444034239f05","firstLogin":false,"remMeToken":null,
  "remMeValidityInSeconds":0,"healthCheckInterval":45,"newClientForUpgrade":"3.12.3",
  "sessionId":1172562260498,"parameters":[{"name":"CLIENT_PREFETCH_THREADS","value":4}],
  "sessionInfo":{"databaseName":"TEST_DB","schemaName":"TEST_GO","warehouseName":"TEST_XSMALL",
  "roleName":"ANALYST"},"idToken":null,"idTokenValidityInSeconds":0,"responseData":null,
  "mfaToken":null,"mfaTokenValidityInSeconds":0},"code":null,"message":null,"success":true})";

// A finished statement: one column, one row, the value "1" as a string. It carries no
// finalRoleName; Result1 adds one where a test needs the session to change its role.
constexpr char kSelect1[] =
    R"({"data":{"parameters":[{"name":"TIMEZONE","value":"America/Los_Angeles"}],
  "rowtype":[{"name":"1","database":"","schema":"","table":"","nullable":false,"length":null,
  "type":"fixed","scale":0,"precision":1,"byteLength":null,"collation":null}],"rowset":[["1"]],
  "total":1,"returned":1,"queryId":"01ba13b4-0104-e9fd-0000-0111029ca00e","databaseProvider":null,
  "finalDatabaseName":null,"finalSchemaName":null,"finalWarehouseName":"TEST_XSMALL",
  "numberOfBinds":0,"arrayBindSupported":false,"statementTypeId":4096,"version":1,
  "sendResultTime":1738317395581,"queryResultFormat":"json","queryContext":{"entries":[]}},
  "code":null,"message":null,"success":true})";

// An answer with success true that is still not a result: the code 333334 marks the statement as
// running. getResultUrl is only a path, so the client has to put the endpoint's scheme, host and
// port before it when it polls.
constexpr char kLongRunning[] = R"({"code":"333334","data":{
  "getResultUrl":"/queries/01bfd516-0009-ae23-0000-4c390101d1aa/result","progressDesc":null,
  "queryAbortsAfterSecs":300,"queryId":"01bfd516-0009-ae23-0000-4c390101d1aa"},
  "message":"Asynchronous execution in progress. Use provided query id to perform query monitoring and management.",
  "success":true})";

// The answer that makes Exchange renew the session token and send the request again. The same body
// as the answer to a close means that there is nothing left to close, so Close succeeds on it.
constexpr char kExpired[] = R"({"data":null,"code":"390112",
  "message":"Your session has expired. Please login again.","success":false,"headers":null})";

// A renewal names its tokens differently from a login: sessionToken here, token there. It replaces
// the master token as well as the session token.
constexpr char kRenewed[] =
    R"({"data":{"sessionToken":"new-session-token","validityInSecondsST":3600,
  "masterToken":"new-master-token","validityInSecondsMT":14400,"sessionId":1172562260498},
  "success":true,"message":null,"code":null,"headers":null})";

// A bare success without data. It serves both as the answer to a session close and as that to an
// accepted abort.
constexpr char kClosed[] = R"({"code":null,"data":null,"message":null,"success":true})";

// Returns a marker instead of an empty string, so that a missing header and one with an empty
// value give different results. The name is compared exactly, including its case, and the first
// match wins.
std::string Header(const http::Request& r, std::string_view name) {
  for (const auto& h : r.headers) {
    if (h.name == name) return h.value;
  }
  return "<absent>";
}

// A query parameter's value, or "<absent>".
std::string Param(const http::Request& r, const std::string& name) {
  // The separator is part of the search, so a name matches only where a parameter begins and not
  // inside a longer parameter name.
  for (const char* sep : {"?", "&"}) {
    const auto at = r.url.find(sep + name + "=");
    if (at == std::string::npos) continue;
    // Skips the separator, the name and the equals sign. For "?requestId=ab" the match is at 0 and
    // the name has 9 characters, so the value starts at 11.
    const auto start = at + name.size() + 2;
    // For the last parameter find returns npos; npos minus start is still larger than what
    // remains, and substr cuts it to the end of the URL. The value is returned as it was sent,
    // without percent-decoding.
    return r.url.substr(start, r.url.find('&', start) - start);
  }
  return "<absent>";
}

std::string Path(const http::Request& r) {
  const auto start = r.url.find('/', r.url.find("://") + 3);
  return r.url.substr(start, r.url.find('?') - start);
}

// Reads the claims of a JWT, the middle one of its three dot-separated parts. The signature is not
// checked here.
json Payload(const std::string& jwt) {
  const auto first = jwt.find('.');
  // The length leaves out both dots. In "aa.bbb.cc" the dots are at 2 and 6, so 6 - 2 - 1 = 3
  // characters are taken from index 3.
  std::string part = jwt.substr(first + 1, jwt.find('.', first + 1) - first - 1);
  // JWTs use the URL form of base64, without padding. The two differing characters are mapped back
  // and "=" is added up to a multiple of four before the standard decoder gets the text.
  std::replace(part.begin(), part.end(), '-', '+');
  std::replace(part.begin(), part.end(), '_', '/');
  while (part.size() % 4 != 0) part += '=';
  return json::parse(crypto::Base64Decode(part).value());
}

// Gives each test its own transport, clock and configuration. A test queues answers in the order
// in which the client will ask for them, or sets a handler when the answer depends on the request
// or must have a side effect such as moving the clock. It then checks the recorded requests by
// index and the clock's recorded sleeps, so no test waits in real time.
class SessionTest : public ::testing::Test {
 protected:
  // The account includes its region on purpose: the host name keeps it, while the login body and
  // the JWT claims are expected to hold the bare account name.
  SessionTest() {
    config_.Account = "xy12345.us-east-1";
    config_.User = "jdoe";
    config_.Password = "s3cret pw";
    endpoint_ = {"https", "xy12345.us-east-1.snowflakecomputing.com", 443};
  }

  // Opens a session with the configuration as it is now, so a test that needs another
  // RequestTimeout must set it before this call. A handler left from an earlier step must be reset
  // first, because the login is answered from the queue.
  std::unique_ptr<Session> LoggedIn() {
    transport_.Reply(200, kLoginOk);
    auto s = Session::Open(ctx_, transport_, clock_, config_, endpoint_);
    // EXPECT and not ASSERT, because a fatal assertion returns without a value and cannot be used
    // in a function that returns one. After a failed login the caller gets nullptr.
    EXPECT_THAT(s, IsOk());
    // Drops the login request, so that index 0 is the first request the test itself causes.
    transport_.requests.clear();
    return s ? std::move(*s) : nullptr;
  }

  // The password is cleared too, so that the configuration holds one kind of credential. Tests
  // that go back to password logins afterwards have to restore config_.
  void UseKeyPair() {
    config_.Password.clear();
    config_.Authenticator = Authenticator::kSnowflakeJwt;
    config_.PrivateKey = testkeys::ParseKey(testkeys::kKeyPem1);
  }

  context::Context ctx_ = context::Context::Background();
  // A Session keeps references to the transport and the clock. As fixture members they outlive the
  // sessions that the tests hold in local variables.
  http::FakeTransport transport_;
  // A fixed start on a whole second, so that the iat and exp claims of a JWT can be compared with
  // exact numbers.
  timeutil::FakeClock clock_{
      std::chrono::system_clock::time_point(std::chrono::seconds(1700000000))};
  Config config_;
  Endpoint endpoint_;
};

TEST_F(SessionTest, PasswordLoginSendsAccountUserAndSessionParameters) {
  // The space shows that query values are percent-encoded: it has to arrive as "WH%201". The
  // database stays unset and must then be missing from the URL altogether, not sent empty.
  config_.Warehouse = "WH 1";
  config_.Role = "SYSADMIN";
  // Given in lower case, and expected as TIMEZONE in the login body. The client adds
  // C_API_QUERY_RESULT_FORMAT by itself, because it can read only JSON results.
  config_.Params = {{"timezone", "UTC"}};
  transport_.Reply(200, kLoginOk);
  ASSERT_THAT(Session::Open(ctx_, transport_, clock_, config_, endpoint_), IsOk());
  const http::Request& r = transport_.requests.at(0);
  EXPECT_EQ(r.method, "POST");
  EXPECT_THAT(r.url, StartsWith("https://xy12345.us-east-1.snowflakecomputing.com:443/session/v1/"
                                "login-request?requestId="));
  EXPECT_THAT(r.url, AllOf(HasSubstr("&request_guid="), HasSubstr("&warehouse=WH%201"),
                           HasSubstr("&roleName=SYSADMIN"), Not(HasSubstr("databaseName"))));
  EXPECT_EQ(Header(r, "Content-Type"), "application/json");
  EXPECT_EQ(Header(r, "Accept"), "application/snowflake");
  EXPECT_EQ(Header(r, "Authorization"), "<absent>");
  EXPECT_EQ(r.timeout, kDefaultAttemptTimeout);
  // The fake keeps its copy of the request; the client wiped its own after sending.
  const json data = json::parse(r.body).at("data");
  EXPECT_EQ(data.at("ACCOUNT_NAME"), "xy12345");
  EXPECT_EQ(data.at("LOGIN_NAME"), "jdoe");
  EXPECT_EQ(data.at("PASSWORD"), "s3cret pw");
  EXPECT_FALSE(data.contains("AUTHENTICATOR"));
  EXPECT_FALSE(data.contains("TOKEN"));
  EXPECT_EQ(data.at("CLIENT_APP_ID"), "CorvaneOpsTools");
  EXPECT_EQ(data.at("SESSION_PARAMETERS"),
            json({{"TIMEZONE", "UTC"}, {"C_API_QUERY_RESULT_FORMAT", "JSON"}}));
}

TEST_F(SessionTest, KeyPairLoginSendsAFreshJwtOfSixtySecondsByDefault) {
  UseKeyPair();
  // Zero means that no lifetime is configured and gives the default of 60 seconds. The expected
  // exp values are therefore 1700000060 for the first round and 1700000120 for the second.
  for (auto lifetime : {std::chrono::seconds(0), std::chrono::seconds(120)}) {
    SCOPED_TRACE(lifetime.count());
    config_.JWTExpireTimeout = lifetime;
    transport_.requests.clear();
    transport_.Reply(200, kLoginOk);
    ASSERT_THAT(Session::Open(ctx_, transport_, clock_, config_, endpoint_), IsOk());
    const json data = json::parse(transport_.requests.at(0).body).at("data");
    EXPECT_EQ(data.at("AUTHENTICATOR"), "SNOWFLAKE_JWT");
    EXPECT_FALSE(data.contains("PASSWORD"));
    const json claims = Payload(data.at("TOKEN"));
    EXPECT_EQ(claims.at("sub"), "XY12345.JDOE");
    // The issuer is the subject followed by a dot and the fingerprint of the public key. Account
    // and user are in upper case, and the region is gone from the account.
    EXPECT_EQ(claims.at("iss"), "XY12345.JDOE." + std::string(testkeys::kFingerprint1));
    EXPECT_EQ(claims.at("iat"), 1700000000);
    EXPECT_EQ(claims.at("exp"), 1700000000 + (lifetime.count() ? lifetime.count() : 60));
  }
}

TEST_F(SessionTest, RetriedLoginKeepsItsRequestIdAndSignsAFreshJwt) {
  UseKeyPair();
  // Two different kinds of trouble, a busy status and a lost answer, are both retried within one
  // login.
  transport_.Reply(503, "busy");
  transport_.FailNext(errors::TransportError::Reason::kReceive, "empty reply");
  transport_.Reply(200, kLoginOk);
  ASSERT_THAT(Session::Open(ctx_, transport_, clock_, config_, endpoint_), IsOk());
  ASSERT_EQ(transport_.requests.size(), 3u);
  std::set<std::string> guids, tokens;
  for (const auto& r : transport_.requests) {
    // The requestId stays the same over all attempts, while request_guid differs for each of them.
    // The token set below has three entries only if every attempt signed its own JWT.
    EXPECT_EQ(Param(r, "requestId"), Param(transport_.requests[0], "requestId"));
    guids.insert(Param(r, "request_guid"));
    tokens.insert(json::parse(r.body).at("data").at("TOKEN").get<std::string>());
  }
  EXPECT_EQ(guids.size(), 3u);
  EXPECT_EQ(tokens.size(), 3u);
  ASSERT_EQ(clock_.sleeps.size(), 2u);
  // The third JWT is issued after both pauses. Their sum in milliseconds is cut to whole seconds
  // as iat is: pauses of 1500 and 2300 ms would give 3800 / 1000 = 3 and an iat of 1700000003.
  EXPECT_EQ(Payload(json::parse(transport_.requests[2].body).at("data").at("TOKEN")).at("iat"),
            1700000000 + (clock_.sleeps[0] + clock_.sleeps[1]).count() / 1000);
}

TEST_F(SessionTest, RefusedLoginsSayWhatWasTriedWithoutSecrets) {
  struct Row {
    const char* name;
    bool keyPair;
    int64_t status;
    const char* body;
    const char* text;
  };
  // With a key pair the message names account and user in upper case, as the JWT claims do, and
  // adds the fingerprint. With a password it shows them as they were configured, without the
  // region.
  const std::string keyTried =
      "cannot log in to snowflake account XY12345 as user JDOE with key pair " +
      std::string(testkeys::kFingerprint1);
  // None of these bodies has an SQL state, yet the expected texts show 08001, so for a refused
  // login the client supplies it. The last row comes with HTTP status 403 and is still reported by
  // its Snowflake code and message, not by the status.
  const Row rows[] = {
      {"wrong password", false, 200,
       R"({"data":null,"code":"390100","message":"Incorrect username or password was specified.","success":false})",
       "cannot log in to snowflake account xy12345 as user jdoe with a password: "
       "390100 (08001): Incorrect username or password was specified."},
      {"wrong key", true, 200,
       R"({"data":null,"code":"390144","message":"JWT token is invalid.","success":false,"headers":null})",
       "<key>: 390144 (08001): JWT token is invalid."},
      {"unknown account", true, 403,
       R"({"data":null,"code":"390144","message":"Invalid account name or host.","success":false})",
       "<key>: 390144 (08001): Invalid account name or host."},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // UseKeyPair changes config_ for good, so each row works on the original and puts it back at
    // its end. Without that, a password row after a key-pair row would log in with the key.
    Config saved = config_;
    if (row.keyPair) UseKeyPair();
    transport_.Reply(row.status, row.body);
    auto s = Session::Open(ctx_, transport_, clock_, config_, endpoint_);
    std::string want = row.text;
    // Replaces the five characters of the "<key>" marker by the common beginning of the key-pair
    // messages.
    if (want.starts_with("<key>")) want.replace(0, 5, keyTried);
    EXPECT_THAT(s, errors::PrintsAs(want));
    ASSERT_THAT(s, HasKind<errors::SnowflakeError>());
    EXPECT_EQ(errors::As<errors::SnowflakeError>(s.error())->code,
              json::parse(row.body).at("code").get<std::string>());
    EXPECT_THAT(s.error().String(), Not(HasSubstr("s3cret")));
    config_ = saved;
  }
}

TEST_F(SessionTest, LoginFailuresWithoutSnowflakeCodes) {
  // A 404 ends the login at once: the text gives the status alone and no number of attempts. The
  // 502 below is retried until the attempts are used up, and its text counts them.
  transport_.Reply(404, "<html>Not Found</html>");
  EXPECT_THAT(Session::Open(ctx_, transport_, clock_, config_, endpoint_),
              errors::PrintsAs("cannot log in to snowflake account xy12345 as user jdoe with a "
                               "password: snowflake answered HTTP status 404"));
  // A handler answers without end, so the test does not have to queue one reply for each of the
  // eight attempts.
  transport_.handler = [](const http::Request&) -> Result<http::Response> {
    return http::Response{502, {}, "<html>Bad Gateway</html>"};
  };
  EXPECT_THAT(Session::Open(ctx_, transport_, clock_, config_, endpoint_),
              errors::PrintsAs("cannot log in to snowflake account xy12345 as user jdoe with a "
                               "password: no answer from snowflake after 8 attempts: snowflake "
                               "answered HTTP status 502"));
  transport_.handler = nullptr;
  transport_.FailNext(errors::TransportError::Reason::kTls);
  EXPECT_THAT(Session::Open(ctx_, transport_, clock_, config_, endpoint_),
              HasKind<errors::TransportError>());
  // Success alone is not enough for a login. An answer without a session token is turned into an
  // error, since no later request could be authorised.
  transport_.Reply(200, R"({"data":{},"success":true})");
  EXPECT_THAT(Session::Open(ctx_, transport_, clock_, config_, endpoint_),
              errors::PrintsAs("cannot log in to snowflake account xy12345 as user jdoe with a "
                               "password: snowflake login answer has no session token"));
}

TEST_F(SessionTest, TextThatIsNotUtf8FailsWithoutSendingOrQuotingIt) {
  // The byte 0xff occurs nowhere in valid UTF-8. The text is refused while the request is being
  // built, so the transport records nothing, and the message names the request without repeating
  // the password.
  config_.Password = "s3cret\xff";
  EXPECT_THAT(Session::Open(ctx_, transport_, clock_, config_, endpoint_),
              errors::PrintsAs("cannot log in to snowflake account xy12345 as user jdoe with a "
                               "password: the login request holds text that is not valid UTF-8"));
  EXPECT_TRUE(transport_.requests.empty());

  // LoggedIn uses config_, so the password must be valid again before the statement can be tested.
  config_.Password = "s3cret pw";
  auto s = LoggedIn();
  // 0xc3 begins a two-byte sequence, but a quote follows it, so the statement is not valid UTF-8
  // either.
  EXPECT_THAT(s->Query(ctx_, "SELECT '\xc3'"),
              errors::PrintsAs("the snowflake statement holds text that is not valid UTF-8"));
  EXPECT_TRUE(transport_.requests.empty());
}

TEST_F(SessionTest, StatementCarriesTheSessionTokenAndReadsJsonRows) {
  auto s = LoggedIn();
  transport_.Reply(200, kSelect1);
  auto result = s->Query(ctx_, "SELECT 1");
  ASSERT_THAT(result, IsOk());
  EXPECT_EQ(result->queryId, "01ba13b4-0104-e9fd-0000-0111029ca00e");
  EXPECT_EQ(result->columns, 1u);
  EXPECT_THAT(result->rows, ElementsAre(Row{"1"}));

  const http::Request& r = transport_.requests.at(0);
  EXPECT_EQ(Path(r), "/queries/v1/query-request");
  EXPECT_EQ(Header(r, "Authorization"), "Snowflake Token=\"session token\"");
  const json body = json::parse(r.body);
  EXPECT_EQ(body.at("sqlText"), "SELECT 1");
  EXPECT_EQ(body.at("asyncExec"), false);
  // The counter starts at 0 in a new session and is raised before it is sent, so the first
  // statement carries 1; the login does not use up a number.
  EXPECT_EQ(body.at("sequenceId"), 1);
  EXPECT_EQ(body.at("parameters"), json({{"C_API_QUERY_RESULT_FORMAT", "JSON"}}));
}

TEST_F(SessionTest, StatementErrorCarriesCodeStateAndQueryId) {
  auto s = LoggedIn();
  // Unlike a refused login, this answer brings its own SQL state and query id, and both go into
  // the text as well as into the error's fields. The comparison is with the whole text, which also
  // shows that the statement's literal is not repeated.
  transport_.Reply(200, R"({"code":"200001","message":"A primary key already exists.",
    "data":{"errorCode":"200001","age":0,"sqlState":"22000",
    "queryId":"01c37557-c810-44d1-0000-011109f5513e","queryContext":{}},"success":false,"headers":null})");
  auto result = s->Query(ctx_, "INSERT INTO t VALUES ('secret')");
  EXPECT_THAT(result, errors::PrintsAs("200001 (22000): 01c37557-c810-44d1-0000-011109f5513e: "
                                       "A primary key already exists."));
  ASSERT_THAT(result, HasKind<errors::SnowflakeError>());
  const auto* e = errors::As<errors::SnowflakeError>(result.error());
  EXPECT_EQ(e->sqlState, "22000");
  EXPECT_EQ(e->queryId, "01c37557-c810-44d1-0000-011109f5513e");
}

TEST_F(SessionTest, RunningStatementIsPolledWithGrowingPauses) {
  auto s = LoggedIn();
  transport_.Reply(200, kLongRunning);
  // The other code for a running statement, here without a message. Both codes must lead to
  // another poll.
  transport_.Reply(
      200,
      R"({"code":"333333","data":{"getResultUrl":"/queries/01bfd516-0009-ae23-0000-4c390101d1aa/result",
    "queryId":"01bfd516-0009-ae23-0000-4c390101d1aa"},"message":null,"success":true})");
  transport_.Reply(200, kSelect1);
  auto result = s->Query(ctx_, "CREATE ACCOUNT x");
  ASSERT_THAT(result, IsOk());
  EXPECT_THAT(result->rows, ElementsAre(Row{"1"}));
  ASSERT_EQ(transport_.requests.size(), 3u);
  // Index 0 is the submission and 1 and 2 are the polls. Each poll is compared with the request
  // just before it, so a request_guid used twice in a row would be noticed.
  for (size_t i : {1u, 2u}) {
    const http::Request& poll = transport_.requests[i];
    EXPECT_EQ(poll.method, "GET");
    EXPECT_THAT(poll.url, StartsWith("https://xy12345.us-east-1.snowflakecomputing.com:443"
                                     "/queries/01bfd516-0009-ae23-0000-4c390101d1aa/result?"));
    EXPECT_EQ(Header(poll, "Authorization"), "Snowflake Token=\"session token\"");
    // Polls name the statement and are told apart, but are no resubmissions.
    EXPECT_EQ(Param(poll, "requestId"), Param(transport_.requests[0], "requestId"));
    EXPECT_NE(Param(poll, "request_guid"), Param(transport_.requests[i - 1], "request_guid"));
    EXPECT_EQ(Param(poll, "retryCount"), "<absent>");
  }
  // The pause comes before each poll: 100 ms after the submission's answer and 200 ms after the
  // first poll's.
  EXPECT_THAT(clock_.sleeps,
              ElementsAre(std::chrono::milliseconds(100), std::chrono::milliseconds(200)));
}

TEST_F(SessionTest, PollBackOffDoublesUpToItsCap) {
  auto s = LoggedIn();
  // The first of the eight running answers goes to the submission and the other seven to polls, so
  // the eighth poll brings the result. That makes eight pauses; the sixth would be 3200 ms and is
  // held at the cap of 2000 ms.
  for (int i = 0; i < 8; ++i) transport_.Reply(200, kLongRunning);
  transport_.Reply(200, kSelect1);
  ASSERT_THAT(s->Query(ctx_, "SELECT 1"), IsOk());
  using std::chrono::milliseconds;
  EXPECT_THAT(clock_.sleeps, ElementsAre(milliseconds(100), milliseconds(200), milliseconds(400),
                                         milliseconds(800), milliseconds(1600), milliseconds(2000),
                                         milliseconds(2000), milliseconds(2000)));
}

TEST_F(SessionTest, StatementPastItsTimeLimitIsAbortedOnTheService) {
  // Pauses of 100, 200, 400 and 800 ms add up to 1500 ms. The next full pause of 1600 ms would end
  // at 3100 ms, past the limit, and the check on the monotonic clock below requires that the
  // statement does not overrun it.
  config_.RequestTimeout = std::chrono::seconds(3);
  auto s = LoggedIn();
  transport_.handler = [](const http::Request& r) -> Result<http::Response> {
    if (Path(r) == "/queries/v1/abort-request") return http::Response{200, {}, kClosed};
    return http::Response{200, {}, kLongRunning};
  };
  const auto start = clock_.Monotonic();
  auto result = s->Query(ctx_, "SELECT 1");
  EXPECT_THAT(result, errors::PrintsAs("snowflake statement 01bfd516-0009-ae23-0000-4c390101d1aa "
                                       "did not finish within the time limit of 3000 ms; it may "
                                       "have run (the service was asked to abort it)"));
  ASSERT_FALSE(result);
  EXPECT_TRUE(errors::OutcomeUnknown(result.error()));
  EXPECT_LE(clock_.Monotonic() - start, std::chrono::seconds(3));
  // Each exchange is bounded by what is left of the time-out.
  const http::Request& submit = transport_.requests.front();
  EXPECT_EQ(submit.timeout, std::chrono::milliseconds(3000));
  const http::Request& abort = transport_.requests.back();
  ASSERT_EQ(Path(abort), "/queries/v1/abort-request");
  EXPECT_EQ(abort.method, "POST");
  // The abort names the statement by the requestId of its submission, in the body. The abort's own
  // requestId in the URL is a new one, since it is a request of its own.
  EXPECT_EQ(json::parse(abort.body), json({{"requestId", Param(submit, "requestId")}}));
  EXPECT_NE(Param(abort, "requestId"), Param(submit, "requestId"));
  EXPECT_EQ(Header(abort, "Authorization"), "Snowflake Token=\"session token\"");
  // The request before the abort is the last poll. By then the pauses have used up part of the
  // three seconds, so it must have been given less than the submission was.
  EXPECT_LT(transport_.requests[transport_.requests.size() - 2].timeout,
            std::chrono::milliseconds(3000));
}

// An abort refused with this code is worded differently from other refusals: the statement was no
// longer running, as opposed to could not be aborted. The outcome is unknown in both cases.
constexpr char kNotExecuting[] = R"({"data":null,"code":"000605",
  "message":"Identified SQL statement is not currently executing.","success":false})";

// However the abort is answered, an interrupted statement that left may have run: a statement
// that already finished is "not currently executing", and one cancelled may have done its work.
TEST_F(SessionTest, InterruptedStatementIsAbortedButMayHaveRun) {
  struct Row {
    const char* name;
    const char* abortAnswer;
    const char* text;
  };
  const Row rows[] = {
      {"abort accepted", kClosed,
       "snowflake statement interrupted by SIGTERM; the statement may have run (the service was "
       "asked to abort it)"},
      {"not running any more", kNotExecuting,
       "snowflake statement interrupted by SIGTERM; the statement may have run (it was no longer "
       "running when the service was asked to abort it)"},
      {"abort refused", R"({"data":null,"code":"390104","message":"x","success":false})",
       "snowflake statement interrupted by SIGTERM; the statement may have run and could not be "
       "aborted (390104: x)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row needs a session and a cancellation of its own, because a cancelled context stays
    // cancelled.
    auto s = LoggedIn();
    auto cancellation = std::make_shared<context::Cancellation>();
    const auto ctx = context::Context::WithCancellation(cancellation);
    // The interrupt comes while the statement is on its way, as the real transport reports it.
    transport_.handler = [&](const http::Request& r) -> Result<http::Response> {
      // The abort is answered normally although the statement's context is cancelled by then. It
      // can go out only because the client sends it on a separate context.
      if (Path(r) == "/queries/v1/abort-request") return http::Response{200, {}, row.abortAnswer};
      // Cancelling before the failure is returned means that the client already sees the cancelled
      // context when it decides whether to retry. The transport error here does not say that the
      // request stayed behind, so the statement counts as one that may have run.
      cancellation->Cancel("interrupted by SIGTERM");
      return Fail(errors::Error("POST /queries/v1/query-request: interrupted by SIGTERM",
                                errors::TransportError{errors::TransportError::Reason::kCancelled}));
    };
    auto result = s->Query(ctx, "ALTER USER x SET RSA_PUBLIC_KEY = 'k'");
    EXPECT_THAT(result, errors::PrintsAs(row.text));
    ASSERT_FALSE(result);
    EXPECT_TRUE(errors::OutcomeUnknown(result.error()));
    EXPECT_FALSE(errors::NotSent(result.error()));
    ASSERT_EQ(transport_.requests.size(), 2u);  // not retried; aborted on a context of its own
    EXPECT_EQ(Path(transport_.requests[1]), "/queries/v1/abort-request");

    // With the context cancelled, nothing more is sent.
    result = s->Query(ctx, "SELECT 1");
    EXPECT_THAT(result, errors::PrintsAs("snowflake statement not sent: interrupted by SIGTERM"));
    ASSERT_FALSE(result);
    EXPECT_TRUE(errors::NotSent(result.error()));
    EXPECT_EQ(transport_.requests.size(), 2u);
    // The next row's LoggedIn needs the queue to answer its login; this handler would cancel and
    // fail that as well.
    transport_.handler = nullptr;
  }
}

// The transport refused to send once the interrupt had come (the connection was still being set
// up): the statement did not leave, so there is nothing to abort and nothing it can have done.
TEST_F(SessionTest, StatementStoppedBeforeItLeftWasNotSent) {
  auto s = LoggedIn();
  auto cancellation = std::make_shared<context::Cancellation>();
  const auto ctx = context::Context::WithCancellation(cancellation);
  transport_.handler = [&](const http::Request&) -> Result<http::Response> {
    cancellation->Cancel("interrupted by SIGINT");
    // The false marks a request that never left. It is the only difference in the transport error
    // from the interrupted statement above, and it turns the outcome from unknown into not sent.
    return Fail(
        errors::Error("POST /queries/v1/query-request: interrupted by SIGINT",
                      errors::TransportError{errors::TransportError::Reason::kCancelled, false}));
  };
  auto result = s->Query(ctx, "CREATE ACCOUNT x");
  EXPECT_THAT(result, errors::PrintsAs("snowflake statement not sent: POST "
                                       "/queries/v1/query-request: interrupted by SIGINT"));
  ASSERT_FALSE(result);
  EXPECT_TRUE(errors::NotSent(result.error()));
  EXPECT_EQ(transport_.requests.size(), 1u);

  // Nor does a statement that no attempt delivered until its time limit.
  config_.RequestTimeout = std::chrono::seconds(10);
  // The login of the second session has to be answered from the queue, so the handler is removed
  // first and the refusing one is set only afterwards.
  transport_.handler = nullptr;
  s = LoggedIn();
  // Every attempt fails before anything leaves, so the client retries until the ten seconds are
  // over. One attempt that might have been delivered would be enough to make the outcome unknown.
  transport_.handler = [](const http::Request&) -> Result<http::Response> {
    return Fail(errors::Error("connection refused",
                              errors::TransportError{errors::TransportError::Reason::kConnect, false}));
  };
  result = s->Query(ctx_, "CREATE ACCOUNT x");
  ASSERT_FALSE(result);
  EXPECT_TRUE(errors::NotSent(result.error()));
  EXPECT_THAT(result.error().String(), StartsWith("snowflake statement not sent: no answer from "
                                                  "snowflake within the time limit after "));
  // Only submissions were recorded, no abort: a statement that never arrived leaves nothing to
  // stop on the service.
  for (const auto& r : transport_.requests) EXPECT_EQ(Path(r), "/queries/v1/query-request");
}

// An answer that came complete together with the interrupt is the statement's answer.
TEST_F(SessionTest, AnswerThatCameWithTheInterruptIsUsed) {
  auto s = LoggedIn();
  auto cancellation = std::make_shared<context::Cancellation>();
  const auto ctx = context::Context::WithCancellation(cancellation);
  transport_.handler = [&](const http::Request&) -> Result<http::Response> {
    cancellation->Cancel("interrupted by SIGTERM");
    return http::Response{200, {}, kSelect1};
  };
  auto result = s->Query(ctx, "SELECT 1");
  ASSERT_THAT(result, IsOk());
  EXPECT_THAT(result->rows, ElementsAre(Row{"1"}));
  EXPECT_EQ(transport_.requests.size(), 1u);  // no abort
}

TEST_F(SessionTest, SettingTheWallClockMovesNoDeadline) {
  // Three seconds are far less than the hour by which the wall clock jumps at each answer. A
  // deadline taken from the wall clock would have passed after the first one.
  config_.RequestTimeout = std::chrono::seconds(3);
  auto s = LoggedIn();
  transport_.Reply(200, kLongRunning);
  transport_.Reply(200, kSelect1);
  // The wall clock is set an hour on while the statement runs; its time limit stays.
  transport_.handler = [this](const http::Request&) -> Result<http::Response> {
    clock_.Set(clock_.Now() + std::chrono::hours(1));
    // With a handler in place the queued replies are not handed out by themselves, so it takes
    // them from the front in order: first the running answer, then the result.
    auto reply = std::move(transport_.replies.front());
    transport_.replies.pop_front();
    return reply;
  };
  EXPECT_THAT(s->Query(ctx_, "SELECT 1"), IsOk());
  EXPECT_EQ(transport_.requests.size(), 2u);
}

TEST_F(SessionTest, StatementWithoutAnswerUntilItsTimeLimitIsAborted) {
  config_.RequestTimeout = std::chrono::seconds(10);
  auto s = LoggedIn();
  transport_.handler = [](const http::Request& r) -> Result<http::Response> {
    if (Path(r) == "/queries/v1/abort-request") {
      return http::Response{
          200,
          {},
          kNotExecuting};
    }
    // A failed receive leaves open whether the service got the statement. That is why, unlike
    // after a refused connection, an abort follows and the outcome is unknown.
    return Fail(
        errors::Error("reset", errors::TransportError{errors::TransportError::Reason::kReceive}));
  };
  auto result = s->Query(ctx_, "CREATE ACCOUNT x");
  ASSERT_FALSE(result);
  EXPECT_THAT(result.error().String(),
              StartsWith("snowflake statement did not finish within the time limit of 10000 ms; "
                         "it may have run (it was no longer running when the service was asked "
                         "to abort it): no answer from snowflake within the time limit after "));
  EXPECT_THAT(result, HasKind<errors::TransportError>());
  EXPECT_TRUE(errors::OutcomeUnknown(result.error()));
  // At least a submission, one resubmission and the abort, so that the loop below checks
  // something.
  ASSERT_GE(transport_.requests.size(), 3u);
  const http::Request& first = transport_.requests.front();
  // Leaves out the first request, which the others are compared with, and the last, which is the
  // abort. The index of a resubmission is also its retryCount: 1 for the first, 2 for the second.
  for (size_t i = 1; i + 1 < transport_.requests.size(); ++i) {
    EXPECT_EQ(transport_.requests[i].body, first.body);
    EXPECT_EQ(Param(transport_.requests[i], "requestId"), Param(first, "requestId"));
    EXPECT_EQ(Param(transport_.requests[i], "retryCount"), std::to_string(i));
  }
  EXPECT_EQ(Path(transport_.requests.back()), "/queries/v1/abort-request");
}

TEST_F(SessionTest, SequenceIdGrowsByOnePerStatement) {
  auto s = LoggedIn();
  transport_.Reply(200, kSelect1);
  transport_.Reply(503, "busy");  // a resubmission is the same statement
  transport_.Reply(200, kSelect1);
  transport_.Reply(200, kSelect1);
  for (int i = 0; i < 3; ++i) ASSERT_THAT(s->Query(ctx_, "SELECT 1"), IsOk());
  std::vector<int64_t> ids;
  for (const auto& r : transport_.requests) ids.push_back(json::parse(r.body).at("sequenceId"));
  // Four requests for three statements. The second statement was sent twice and keeps the number
  // 2, body unchanged, so that the service can recognise it.
  EXPECT_THAT(ids, ElementsAre(1, 2, 2, 3));
}

TEST_F(SessionTest, ResultWithoutRowsetIsFetchedAgain) {
  auto s = LoggedIn();
  // A successful answer that announces one row but has a null rowset, and gives no result URL. The
  // client builds the path from the queryId and fetches the result there instead of reporting an
  // empty result.
  transport_.Reply(200, R"({"data":{"rowtype":[{"name":"1"}],"rowset":null,"total":1,
    "queryId":"01c2f5c5-0814-a22c-0001-dd6a7fc3c4c3","queryResultFormat":"json"},"success":true})");
  transport_.Reply(200, kSelect1);
  ASSERT_THAT(s->Query(ctx_, "SELECT 1"), IsOk());
  EXPECT_EQ(Path(transport_.requests.at(1)),
            "/queries/01c2f5c5-0814-a22c-0001-dd6a7fc3c4c3/result");
}

TEST_F(SessionTest, ExpiredSessionIsRenewedWithTheMasterTokenAndTheRequestSentAgain) {
  auto s = LoggedIn();
  transport_.Reply(200, kExpired);
  transport_.Reply(200, kRenewed);
  transport_.Reply(200, kSelect1);
  transport_.Reply(200, kSelect1);
  ASSERT_THAT(s->Query(ctx_, "SELECT 1"), IsOk());
  ASSERT_EQ(transport_.requests.size(), 3u);
  const http::Request& renew = transport_.requests[1];
  EXPECT_EQ(Path(renew), "/session/token-request");
  // The renewal is authorised by the master token, because the session token has expired. The old
  // session token goes into the body to say which one is to be replaced.
  EXPECT_EQ(Header(renew, "Authorization"), "Snowflake Token=\"master token\"");
  EXPECT_EQ(json::parse(renew.body),
            json({{"oldSessionToken", "session token"}, {"requestType", "RENEW"}}));
  // The bodies are equal as a whole, so the sequenceId did not move either: sending again after a
  // renewal does not count as a new statement.
  EXPECT_EQ(transport_.requests[2].body, transport_.requests[0].body);
  // The statement sent again after the renewal is the same statement in a new attempt.
  EXPECT_EQ(Param(transport_.requests[2], "requestId"), Param(transport_.requests[0], "requestId"));
  EXPECT_NE(Param(transport_.requests[2], "request_guid"),
            Param(transport_.requests[0], "request_guid"));
  EXPECT_EQ(Header(transport_.requests[2], "Authorization"),
            "Snowflake Token=\"new-session-token\"");
  // The new token stays in use.
  ASSERT_THAT(s->Query(ctx_, "SELECT 1"), IsOk());
  EXPECT_EQ(Header(transport_.requests[3], "Authorization"),
            "Snowflake Token=\"new-session-token\"");
}

TEST_F(SessionTest, RenewalHasWhatIsLeftOfTheStatementsTimeLimit) {
  config_.RequestTimeout = std::chrono::seconds(10);
  auto s = LoggedIn();
  // Three cases in order: the renewal succeeds, a request with the new token gets the result, and
  // anything else is the first submission, which takes four seconds to be told that the session
  // has expired.
  transport_.handler = [this](const http::Request& r) -> Result<http::Response> {
    if (Path(r) == "/session/token-request") return http::Response{200, {}, kRenewed};
    if (Header(r, "Authorization") == "Snowflake Token=\"new-session-token\"") {
      return http::Response{200, {}, kSelect1};
    }
    clock_.Advance(std::chrono::seconds(4));  // the expired answer took its time
    return http::Response{200, {}, kExpired};
  };
  ASSERT_THAT(s->Query(ctx_, "SELECT 1"), IsOk());
  ASSERT_EQ(transport_.requests.size(), 3u);
  // Of the ten seconds, four are gone, so the renewal gets 6000 ms. It takes no time on the fake
  // clock, so the statement sent again gets the same 6000 ms. A fresh time-out for either would
  // let the statement outlast its limit.
  EXPECT_EQ(transport_.requests[1].timeout, std::chrono::milliseconds(6000));
  EXPECT_EQ(transport_.requests[2].timeout, std::chrono::milliseconds(6000));
}

TEST_F(SessionTest, FailedRenewalEndsTheStatement) {
  auto s = LoggedIn();
  transport_.Reply(200, kExpired);
  // 390104 is not one of the codes that a new login mends, so the failed renewal ends the
  // statement and no login request follows.
  transport_.Reply(200,
                   R"({"data":null,"code":"390104","message":"Invalid session token.","success":false})");
  auto result = s->Query(ctx_, "SELECT 1");
  // An earlier attempt of the statement may have run before the session expired.
  EXPECT_THAT(result, errors::PrintsAs("snowflake statement may have run: cannot renew the "
                                       "expired snowflake session: 390104: Invalid session token."));
  ASSERT_FALSE(result);
  EXPECT_TRUE(errors::OutcomeUnknown(result.error()));
  // A session that expires again right after renewal is not renewed in a loop.
  transport_.Reply(200, kExpired);
  transport_.Reply(200, kRenewed);
  transport_.Reply(200, kExpired);
  EXPECT_THAT(s->Query(ctx_, "SELECT 1"), HasKind<errors::SnowflakeError>());
  // Two requests for the first statement and three for the second: submission, renewal and one
  // more submission. The second expiry is returned as the Snowflake error it is.
  EXPECT_EQ(transport_.requests.size(), 5u);
}

// The doubled braces are fmt's way of writing a single one; only the pair inside the quotes takes
// the code.
std::string Refusal(std::string_view code) {
  return fmt::format(R"({{"data":null,"code":"{}","message":"Please login again.","success":false}})",
                     code);
}

// The answer of a statement that leaves the session in the given role. The client takes the role
// from finalRoleName, so this is how a test moves the session to another one.
std::string Result1(std::string_view role) {
  json j = json::parse(kSelect1);
  j["data"]["finalRoleName"] = role;
  return j.dump();
}

// A renewal whose answer was lost spends the master token; its retry is refused (390115), as
// an expired master token is (390114), and the connectors log in again on 390110, 390112 and
// 390400 too: the session logs in again, once, closes the old server session, and the
// statement goes on.
TEST_F(SessionTest, RenewalRefusedForItsMasterTokenLogsInAgainOnce) {
  // Each code gets a new session, since the login that follows a refused renewal is allowed only
  // once per request.
  for (const char* code : {"390115", "390114", "390113", "390110", "390112", "390400"}) {
    SCOPED_TRACE(code);
    auto s = LoggedIn();
    transport_.Reply(200, kExpired);
    transport_.Reply(200, Refusal(code));
    transport_.Reply(200, kLoginOk);
    transport_.Reply(200, kExpired);  // the old session's close
    transport_.Reply(200, kSelect1);
    ASSERT_THAT(s->Query(ctx_, "SELECT 1"), IsOk());
    // Submission, refused renewal, login, close of the old session and the statement again. The
    // session was in ANALYST and the new login starts there too, so no USE ROLE comes in between.
    // That the close is answered as expired does not hold the statement up.
    ASSERT_EQ(transport_.requests.size(), 5u);
    EXPECT_EQ(Path(transport_.requests[2]), "/session/v1/login-request");
    EXPECT_EQ(Path(transport_.requests[3]), "/session");
    EXPECT_EQ(Header(transport_.requests[3], "Authorization"), "Snowflake Token=\"session token\"");
    EXPECT_EQ(transport_.requests[4].body, transport_.requests[0].body);
  }
  // Once: expired again after the new login, the statement ends.
  auto s = LoggedIn();
  transport_.Reply(200, kExpired);
  transport_.Reply(200, Refusal("390115"));
  transport_.Reply(200, kLoginOk);
  transport_.Reply(200, kClosed);
  transport_.Reply(200, kExpired);
  EXPECT_THAT(s->Query(ctx_, "SELECT 1"), HasKind<errors::SnowflakeError>());
}

// The new login's session starts in the login's role; the role the old session had taken up
// with USE ROLE is taken up again before the statement is sent again.
TEST_F(SessionTest, NewLoginTakesTheSessionsRoleBack) {
  auto s = LoggedIn();  // in ANALYST
  transport_.Reply(200, Result1("SECURITYADMIN"));
  ASSERT_THAT(s->Query(ctx_, "USE ROLE SECURITYADMIN"), IsOk());
  // The indexes below count from the statement that finds the session expired: 0 submission, 1
  // renewal, 2 login, 3 close, 4 the client's own USE ROLE, 5 the statement again.
  transport_.requests.clear();
  transport_.Reply(200, kExpired);
  transport_.Reply(200, Refusal("390114"));
  transport_.Reply(200, kLoginOk);
  transport_.Reply(200, kClosed);
  transport_.Reply(200, Result1("SECURITYADMIN"));
  transport_.Reply(200, Result1("SECURITYADMIN"));
  ASSERT_THAT(s->Query(ctx_, "ALTER USER x SET RSA_PUBLIC_KEY = 'k'"), IsOk());
  ASSERT_EQ(transport_.requests.size(), 6u);
  EXPECT_EQ(json::parse(transport_.requests[4].body).at("sqlText"), "USE ROLE SECURITYADMIN");
  // The statement goes out with its original body, including its sequenceId, although the client
  // ran a USE ROLE of its own in between.
  EXPECT_EQ(transport_.requests[5].body, transport_.requests[0].body);

  // A role whose name needs quotes is named exactly; one that cannot be taken up again ends the
  // statement, and the session runs nothing more.
  transport_.requests.clear();
  // The service reports the role's plain name, with single inner quotes and none around it. To use
  // it in SQL again the client must wrap it in quotes and double the inner ones, or the name would
  // end early.
  transport_.Reply(200, Result1("Ops \"Admin\""));
  ASSERT_THAT(s->Query(ctx_, "USE ROLE \"Ops \"\"Admin\"\"\""), IsOk());
  transport_.Reply(200, kExpired);
  transport_.Reply(200, Refusal("390114"));
  transport_.Reply(200, kLoginOk);
  transport_.Reply(200, kClosed);
  transport_.Reply(200, R"({"data":{"errorCode":"002003","sqlState":"02000"},"code":"002003",
    "message":"Role does not exist or not authorized.","success":false})");
  auto result = s->Query(ctx_, "ALTER USER x SET RSA_PUBLIC_KEY = 'k'");
  // One index later than in the first half, because the caller's own USE ROLE is request 0 this
  // time.
  EXPECT_EQ(json::parse(transport_.requests[5].body).at("sqlText"),
            "USE ROLE \"Ops \"\"Admin\"\"\"");
  EXPECT_THAT(result, errors::PrintsAs(
                          "snowflake statement may have run: snowflake logged in again, but the "
                          "new session could not take up role Ops \"Admin\" again: 002003 "
                          "(02000): Role does not exist or not authorized."));
  // The USE ROLE was the last request. The statement is not sent again in a role it was not meant
  // for, yet its first submission left, so the text says that it may have run.
  EXPECT_EQ(transport_.requests.size(), 6u);
  result = s->Query(ctx_, "SELECT 1");
  ASSERT_FALSE(result);
  // The session keeps the failure in lostRole_ and refuses later statements before sending them.
  // These are reported as not sent, and the number of requests stays at six.
  EXPECT_TRUE(errors::NotSent(result.error()));
  EXPECT_EQ(transport_.requests.size(), 6u);
}

TEST_F(SessionTest, RejectsResultsItCannotRead) {
  struct Row {
    const char* name;
    const char* body;
    const char* text;
  };
  // An answer with rowsetBase64 but no format name is taken as arrow. The URL starting with "@"
  // would, appended to the host and port, turn them into user information and name another host,
  // so it is rejected before a poll carries the token there. Only the body that is not JSON leaves
  // the outcome unknown; the other rows are answers the client understood but does not support.
  const Row rows[] = {
      {"arrow", R"({"data":{"rowsetBase64":"QUJD","queryResultFormat":"arrow"},"success":true})",
       "snowflake answered in the \"arrow\" result format; this client reads only JSON"},
      {"unnamed arrow", R"({"data":{"rowsetBase64":"QUJD"},"success":true})",
       "snowflake answered in the \"arrow\" result format; this client reads only JSON"},
      {"chunks",
       R"({"data":{"rowset":[],"total":50000,"chunks":[{"url":"https://x"}],"queryResultFormat":"json"},"success":true})",
       "snowflake answered with a chunked result; this client reads only inline rows"},
      {"foreign result URL",
       R"({"code":"333333","data":{"getResultUrl":"@evil.example/r"},"success":true})",
       "snowflake answered with an unusable result URL"},
      {"not JSON", "<html>",
       "snowflake statement may have run: snowflake answered with a body that is not a JSON "
       "object"},
  };
  // One session serves all rows: a result that cannot be read fails its statement but leaves the
  // session usable.
  auto s = LoggedIn();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    transport_.requests.clear();
    transport_.Reply(200, row.body);
    EXPECT_THAT(s->Query(ctx_, "SELECT 1"), errors::PrintsAs(row.text));
    // An unreadable result is neither asked for again nor followed by an abort.
    EXPECT_EQ(transport_.requests.size(), 1u);
  }
}

TEST_F(SessionTest, FirstRowStringNeedsOneNonNullColumn) {
  // Further rows are allowed and ignored; only the number of columns is strict. The other cases
  // each break one condition: no row, two columns, a null value.
  EXPECT_THAT(FirstRowString({.columns = 1, .rows = {{"a"}, {"b"}}}), IsOk());
  EXPECT_THAT(FirstRowString({.columns = 1}), errors::PrintsAs("snowflake query returned no rows"));
  EXPECT_THAT(FirstRowString({.columns = 2, .rows = {{"a", "b"}}}),
              errors::PrintsAs("snowflake query returned 2 columns where one was expected"));
  EXPECT_THAT(FirstRowString({.columns = 1, .rows = {{std::nullopt}}}),
              errors::PrintsAs("snowflake query returned a null value"));
}

TEST_F(SessionTest, CloseDeletesTheSessionAndToleratesAGoneOne) {
  // Four answers that all count as closed: two plain successes, the second with a numeric code
  // instead of a string or null, then a session that no longer exists and one that has expired.
  // The last must not set off a renewal, which would only revive a session about to be ended.
  for (const char* body :
       {kClosed, R"({"code":200,"message":"done","success":true})",
        R"({"data":null,"code":"390111","message":"Session no longer exists.","success":false})",
        kExpired}) {
    SCOPED_TRACE(body);
    auto s = LoggedIn();
    transport_.Reply(200, body);
    EXPECT_THAT(s->Close(ctx_), IsOk());
    const http::Request& r = transport_.requests.at(0);
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(Path(r), "/session");
    EXPECT_THAT(r.url, HasSubstr("?delete=true&requestId="));
    EXPECT_EQ(Header(r, "Authorization"), "Snowflake Token=\"session token\"");
    EXPECT_EQ(r.body, "");
  }
  auto s = LoggedIn();
  // A status of 400 is not retried and fails the close at once, whereas the 503 below is retried
  // until the time is up.
  transport_.Reply(400, "oops");
  EXPECT_THAT(
      s->Close(ctx_),
      errors::PrintsAs("cannot close the snowflake session: snowflake answered HTTP status 400"));
  // Trouble that persists ends within the close's own time limit.
  s = LoggedIn();
  transport_.handler = [](const http::Request&) -> Result<http::Response> {
    return http::Response{503, {}, "busy"};
  };
  const auto start = clock_.Monotonic();
  auto closed = s->Close(ctx_);
  ASSERT_FALSE(closed);
  EXPECT_THAT(closed.error().String(),
              StartsWith("cannot close the snowflake session: no answer from snowflake within "
                         "the time limit after "));
  // The bound is kCloseTimeout and not the much longer time a statement may take, so that a
  // service in trouble cannot hold up a program that is ending. At least two requests show that
  // the close was retried within it.
  EXPECT_LE(clock_.Monotonic() - start, kCloseTimeout);
  EXPECT_GE(transport_.requests.size(), 2u);
}

// -verbose says who logs in and what each request is, by the statement's first words only; a
// statement that runs long is warned of once, while it runs.
TEST_F(SessionTest, RequestsAreNamedByLoginUserStatementKindAndCloseForTheConsole) {
  // The sink is in place before the login, so that the login's own line is recorded as well.
  auto sink = std::make_shared<logging::RecordingSink>();
  logging::ScopedSink scoped(sink);
  transport_.Reply(200, kLoginOk);
  auto s = Session::Open(ctx_, transport_, clock_, config_, endpoint_);
  ASSERT_THAT(s, IsOk());
  transport_.Reply(200, kSelect1);
  // The statement has a user name and key text after its first words. Both must stay out of the
  // console, which gets only "ALTER USER".
  ASSERT_THAT((*s)->Query(ctx_, "ALTER USER bob SET RSA_PUBLIC_KEY = 'MIIBIjANkeytext'"), IsOk());
  // Each answer takes 6 s: the statement is still running when its first poll comes back.
  transport_.handler = [&](const http::Request&) -> Result<http::Response> {
    clock_.Advance(std::chrono::seconds(6));
    return http::Response{200, {}, transport_.requests.size() < 5 ? kLongRunning : kSelect1};
  };
  // Login and ALTER USER are requests 1 and 2, so the submission is the third and the first poll
  // the fourth; both are answered as running. The fifth request, the second poll, gets the result.
  ASSERT_THAT((*s)->Query(ctx_, "CREATE ACCOUNT x ADMIN_PASSWORD = 'pw'"), IsOk());
  transport_.handler = nullptr;
  transport_.Reply(200, kClosed);
  ASSERT_THAT((*s)->Close(ctx_), IsOk());

  std::vector<std::string> debug, warn;
  // Records below are split into warnings and the rest, and each one, whatever its level, is
  // checked for pieces of the key, the user name and the passwords.
  for (const auto& r : sink->records) {
    (r.level == logging::Level::kWarn ? warn : debug).push_back(r.message);
    EXPECT_THAT(r.message, AllOf(Not(HasSubstr("MIIB")), Not(HasSubstr("pw")),
                                 Not(HasSubstr("bob")), Not(HasSubstr("s3cret"))));
  }
  const std::string ms = " in [0-9]+ ms";
  // The parentheses are escaped because the text is used as a regular expression. The pattern has
  // to match the whole message, so anything more of the statement in the line would fail it.
  const std::string poll = "snowflake result of statement CREATE ACCOUNT \\(GET "
                           "/queries/01bfd516-0009-ae23-0000-4c390101d1aa/result\\): HTTP 200" +
                           ms;
  EXPECT_THAT(
      debug,
      ElementsAre(
          ::testing::MatchesRegex("snowflake login as user jdoe \\(POST "
                                  "/session/v1/login-request\\): HTTP 200" + ms),
          ::testing::MatchesRegex("snowflake statement ALTER USER \\(POST "
                                  "/queries/v1/query-request\\): HTTP 200" + ms),
          ::testing::MatchesRegex("snowflake statement CREATE ACCOUNT \\(POST "
                                  "/queries/v1/query-request\\): HTTP 200" + ms),
          ::testing::MatchesRegex(poll), ::testing::MatchesRegex(poll),
          ::testing::MatchesRegex("snowflake session close \\(POST /session\\): HTTP 200" + ms)));
  // The submission's answer takes 6 s, the pause 0.1 s and the first poll another 6 s, which is
  // reported as 12 s. The second poll ends at about 18 s but adds no second warning. The 12 s and
  // the 288 s left add up to 300 s.
  EXPECT_THAT(warn, ElementsAre("snowflake statement CREATE ACCOUNT: still running after 12 s; "
                                "waiting for at most 288 s more"));
}

}  // namespace
}  // namespace sfclient

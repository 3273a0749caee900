// Handles and dedicated connections of the real driver, against a small in-process server.
#include "pkg/sfclient/database.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "pkg/errors/matchers.h"
#include "pkg/http/fake_transport.h"
#include "pkg/timeutil/fake_clock.h"

namespace sfclient {
namespace {

using errors::HasKind;
using errors::IsOk;
using ::testing::ElementsAre;
using json = nlohmann::json;

// Logs in with tokens "t1", "t2", ...; answers statements from `rows` by their text, and keeps
// the role each session switched to with USE ROLE.
class MiniSnowflake {
 public:
  Result<http::Response> Handle(const http::Request& r) {
    const std::string path = r.url.substr(r.url.find('/', 8), r.url.find('?') - r.url.find('/', 8));
    if (path == "/session/v1/login-request") {
      ++logins;
      const std::string token = "t" + std::to_string(logins);
      roles[token] = "PUBLIC";
      return Ok({{"token", token}, {"masterToken", "m"}, {"sessionId", logins}});
    }
    std::string token;
    for (const auto& h : r.headers) {
      // Cuts 17 characters from the front and one from the end, so a 20-character value leaves a
      // two-character token such as "t1".
      if (h.name == "Authorization") token = h.value.substr(17, h.value.size() - 18);
    }
    if (path == "/session") {
      closed.push_back(token);
      return Ok(nullptr);
    }
    const std::string sql = json::parse(r.body).at("sqlText");
    // Recorded before a role switch takes effect, so the switch itself is listed under the old
    // role: "t1: USE ROLE SECURITYADMIN as PUBLIC".
    statements.push_back(token + ": " + sql + " as " + roles[token]);
    if (sql.starts_with("USE ROLE ")) roles[token] = sql.substr(9);
    // The failure comes inside an HTTP 200 answer, so it reaches the caller as a Snowflake error
    // and not as a transport failure.
    if (sql == "FAIL") {
      return http::Response{200, {}, R"({"code":"002003","message":"Object does not exist.",
        "data":{"sqlState":"02000","queryId":"q"},"success":false})"};
    }
    const auto it = rows.find(sql);
    // A statement without an entry gets one row holding "1", so pings work without any set-up.
    return Ok({{"rowtype", json::array({{{"name", "x"}}})},
               {"rowset", it == rows.end() ? json::array({{"1"}}) : it->second},
               {"queryResultFormat", "json"}});
  }

  // Static, so that a test's replacement handler can build an answer without a server object.
  static http::Response Ok(json data) {
    return {200, {}, json{{"data", std::move(data)}, {"code", nullptr}, {"success", true}}.dump()};
  }

  int logins = 0;
  std::map<std::string, std::string> roles;
  std::map<std::string, json> rows;
  std::vector<std::string> statements;
  std::vector<std::string> closed;
};

class DatabaseTest : public ::testing::Test {
 protected:
  DatabaseTest() {
    // The handler reaches the server through the fixture, so a test can swap it for a failing one
    // and put it back without losing the login count.
    transport_.handler = [this](const http::Request& r) { return server_.Handle(r); };
    config_.Account = "acct";
    config_.User = "u";
    config_.Password = "p";
    // A loopback host is what makes plain http acceptable to ResolveEndpoint.
    config_.Host = "127.0.0.1";
    config_.Protocol = "http";
    config_.Port = 8080;
  }

  std::shared_ptr<Database> Open() {
    auto db = driver_.Open(config_);
    // EXPECT and not ASSERT, since a function that returns a value cannot use ASSERT; a failed
    // open gives a null handle.
    EXPECT_THAT(db, IsOk());
    return db ? *db : nullptr;
  }

  context::Context ctx_ = context::Context::Background();
  MiniSnowflake server_;
  http::FakeTransport transport_;
  timeutil::FakeClock clock_;
  // Declared after the transport and the clock because it keeps references to both. The handles
  // are locals of the tests and are gone before any of these.
  RealDriver driver_{transport_, clock_};
  Config config_;
};

TEST_F(DatabaseTest, OpeningChecksSettingsWithoutContactingSnowflake) {
  ASSERT_NE(Open(), nullptr);
  EXPECT_TRUE(transport_.requests.empty());
  config_.User = "";
  EXPECT_THAT(driver_.Open(config_), errors::PrintsAs("snowflake user is empty"));
}

TEST_F(DatabaseTest, IdleSessionIsReusedForPingsAndConnections) {
  auto db = Open();
  ASSERT_THAT(db->Ping(ctx_), IsOk());
  ASSERT_THAT(db->Ping(ctx_), IsOk());
  {
    // The inner scope matters: the connection's destructor puts the session back, and without that
    // the next ping would need a second login. Pinging leaves the session reusable.
    auto conn = db->Conn(ctx_);
    ASSERT_THAT(conn, IsOk());
    ASSERT_THAT(conn->Ping(ctx_), IsOk());
  }
  ASSERT_THAT(db->Ping(ctx_), IsOk());
  EXPECT_EQ(server_.logins, 1);
  EXPECT_EQ(transport_.requests.front().url.rfind("http://127.0.0.1:8080/", 0), 0u);

  ASSERT_THAT(db->Close(), IsOk());
  EXPECT_THAT(server_.closed, ElementsAre("t1"));
  EXPECT_THAT(db->Ping(ctx_), errors::PrintsAs("snowflake database handle is closed"));
  // A closed handle fails before it tries to log in, so the count stays at one.
  EXPECT_EQ(server_.logins, 1);
}

TEST_F(DatabaseTest, RoleSwitchHoldsOnItsConnectionAndReachesNoOther) {
  auto db = Open();
  auto first = db->Conn(ctx_);
  ASSERT_THAT(first, IsOk());
  ASSERT_THAT(first->Exec(ctx_, "USE ROLE SECURITYADMIN"), IsOk());
  ASSERT_THAT(first->Exec(ctx_, "ALTER USER x"), IsOk());
  {
    auto other = db->Conn(ctx_);  // while the first is out
    ASSERT_THAT(other, IsOk());
    ASSERT_THAT(other->Exec(ctx_, "SELECT 2"), IsOk());
  }
  ASSERT_THAT(first->Close(), IsOk());
  EXPECT_THAT(first->Exec(ctx_, "SELECT 3"), errors::PrintsAs("snowflake connection is closed"));
  // Sessions that ran statements are ended on release, not kept.
  EXPECT_THAT(server_.closed, ElementsAre("t2", "t1"));
  // Both earlier sessions have ended, so this ping logs in as "t3" and runs as PUBLIC, untouched
  // by the switch made on "t1".
  ASSERT_THAT(db->Ping(ctx_), IsOk());
  EXPECT_THAT(server_.statements,
              ElementsAre("t1: USE ROLE SECURITYADMIN as PUBLIC", "t1: ALTER USER x as SECURITYADMIN",
                          "t2: SELECT 2 as PUBLIC", "t3: SELECT 1 as PUBLIC"));
}

TEST_F(DatabaseTest, QueryRowStringReadsTheFirstRowsOnlyValue) {
  server_.rows["ONE"] = json::array({{"{\"url\":\"x\"}"}, {"second"}});
  server_.rows["NONE"] = json::array();
  server_.rows["NULL"] = json::array({{nullptr}});
  auto db = Open();
  auto conn = db->Conn(ctx_);
  ASSERT_THAT(conn, IsOk());
  auto text = conn->QueryRowString(ctx_, "ONE");
  ASSERT_THAT(text, IsOk());
  EXPECT_EQ(*text, "{\"url\":\"x\"}");
  // The same connection goes on after each of these errors; a failed read does not close it.
  EXPECT_THAT(conn->QueryRowString(ctx_, "NONE"), errors::PrintsAs("snowflake query returned no rows"));
  EXPECT_THAT(conn->QueryRowString(ctx_, "NULL"), errors::PrintsAs("snowflake query returned a null value"));
  EXPECT_THAT(conn->QueryRowString(ctx_, "FAIL"), HasKind<errors::SnowflakeError>());
}

TEST_F(DatabaseTest, FailedPingDropsItsSession) {
  auto db = Open();
  ASSERT_THAT(db->Ping(ctx_), IsOk());
  // Ending a session still works here while all other requests fail, so the ping fails but its
  // session can still be ended.
  transport_.handler = [](const http::Request& r) -> Result<http::Response> {
    if (r.url.find("/session?delete") != std::string::npos) return MiniSnowflake::Ok(nullptr);
    return Fail(errors::Error("reset", errors::TransportError{errors::TransportError::Reason::kReceive}));
  };
  EXPECT_THAT(db->Ping(ctx_), HasKind<errors::TransportError>());
  transport_.handler = [this](const http::Request& r) { return server_.Handle(r); };
  ASSERT_THAT(db->Ping(ctx_), IsOk());
  // The failed session was not put back, so the last ping had to log in again.
  EXPECT_EQ(server_.logins, 2);
}

TEST_F(DatabaseTest, ConnectionsOutLiveTheirHandleAndEndTheirSessionWhenReleased) {
  auto db = Open();
  auto conn = db->Conn(ctx_);
  ASSERT_THAT(conn, IsOk());
  ASSERT_THAT(db->Close(), IsOk());
  db.reset();
  // The connection shares the pool, so its session still works after the handle is closed and
  // destroyed.
  ASSERT_THAT(conn->Ping(ctx_), IsOk());
  sfclient::Conn moved = std::move(*conn);
  EXPECT_FALSE(conn->IsOpen());
  // Only a ping ran, so the connection offers its session for reuse; the pool is closed and ends
  // it instead.
  ASSERT_THAT(moved.Close(), IsOk());
  EXPECT_THAT(server_.closed, ElementsAre("t1"));
}

}  // namespace
}  // namespace sfclient

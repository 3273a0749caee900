// Drives the Snowflake client through CurlTransport for the process tests; not shipped.
//
//   sfclient_probe
//
// Trusts the CA file named by SSL_CERT_FILE, if set, besides the system's store. Reads one JSON
// command a line from standard input and writes one JSON line for each: {"ok": true, "value"}
// or {"ok": false, "error", "code", "outcome"} (code: Snowflake's, when the error has that kind;
// outcome: "not sent" or "unknown" for a statement that got no answer).
//   {"op": "open", "db": "a", "config": {"account", "user", "password", "host", "port",
//    "protocol", "role", "warehouse", "authenticator", "private_key_pem", "params": {},
//    "login_timeout_ms", "request_timeout_ms", "attempt_timeout_ms"}}
//   {"op": "ping", "db": "a"}            {"op": "close", "db": "a"}
//   {"op": "conn", "db": "a", "conn": "c"}
//   {"op": "conn_ping" | "exec" | "query", "conn": "c", "sql": "..."}
//   {"op": "release", "conn": "c"}
#include <openssl/bio.h>
#include <openssl/pem.h>

#include <cstdlib>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "pkg/env/environment.h"
#include "pkg/http/curl_transport.h"
#include "pkg/sfclient/database.h"
#include "pkg/timeutil/clock.h"

namespace {

using nlohmann::json;

Result<sfclient::Config> ConfigFrom(const json& in) {
  sfclient::Config c;
  c.Account = in.value("account", "");
  c.User = in.value("user", "");
  c.Password = in.value("password", "");
  c.Host = in.value("host", "");
  c.Port = in.value("port", int64_t{0});
  c.Protocol = in.value("protocol", "");
  c.Role = in.value("role", "");
  c.Warehouse = in.value("warehouse", "");
  c.Params = in.value("params", std::map<std::string, std::string>{});
  // Short limits let the process tests see time-outs and retries without long waits.
  c.LoginTimeout = std::chrono::milliseconds(in.value("login_timeout_ms", int64_t{0}));
  c.RequestTimeout = std::chrono::milliseconds(in.value("request_timeout_ms", int64_t{0}));
  c.AttemptTimeout = std::chrono::milliseconds(in.value("attempt_timeout_ms", int64_t{0}));
  if (in.value("authenticator", "SNOWFLAKE") == "SNOWFLAKE_JWT") {
    c.Authenticator = sfclient::Authenticator::kSnowflakeJwt;
  }
  if (const std::string pem = in.value("private_key_pem", ""); !pem.empty()) {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    c.PrivateKey = crypto::RsaKey(PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr));
    BIO_free(bio);
    if (!c.PrivateKey) return Fail(crypto::OpenSslError("cannot read private_key_pem"));
  }
  return c;
}

json Outcome(const Result<void>& r) {
  if (r) return {{"ok", true}};
  json out = {{"ok", false}, {"error", r.error().String()}};
  if (const auto* sf = errors::As<errors::SnowflakeError>(r.error())) out["code"] = sf->code;
  if (errors::NotSent(r.error())) out["outcome"] = "not sent";
  if (errors::OutcomeUnknown(r.error())) out["outcome"] = "unknown";
  return out;
}

class Probe {
 public:
  Probe(http::Transport& transport, timeutil::Clock& clock) : driver_(transport, clock) {}

  json Run(const json& cmd) {
    const std::string op = cmd.at("op");
    const auto ctx = context::Context::Background();
    if (op == "open") {
      auto config = ConfigFrom(cmd.at("config"));
      if (!config) return Outcome(Fail(config.error()));
      auto db = driver_.Open(*config);
      if (!db) return Outcome(Fail(db.error()));
      dbs_[cmd.at("db")] = *db;
      return Outcome({});
    }
    if (op == "ping") return Outcome(dbs_.at(cmd.at("db"))->Ping(ctx));
    if (op == "close") return Outcome(dbs_.at(cmd.at("db"))->Close());
    if (op == "conn") {
      auto conn = dbs_.at(cmd.at("db"))->Conn(ctx);
      if (!conn) return Outcome(Fail(conn.error()));
      conns_[cmd.at("conn")] = std::move(*conn);
      return Outcome({});
    }
    sfclient::Conn& conn = conns_[cmd.at("conn")];
    if (op == "conn_ping") return Outcome(conn.Ping(ctx));
    if (op == "exec") return Outcome(conn.Exec(ctx, cmd.at("sql").get<std::string>()));
    if (op == "release") return Outcome(conn.Close());
    if (op == "query") {
      auto text = conn.QueryRowString(ctx, cmd.at("sql").get<std::string>());
      if (!text) return Outcome(Fail(text.error()));
      return {{"ok", true}, {"value", *text}};
    }
    return {{"ok", false}, {"error", "unknown op " + op}};
  }

 private:
  sfclient::RealDriver driver_;
  std::map<std::string, std::shared_ptr<sfclient::Database>> dbs_;
  std::map<std::string, sfclient::Conn> conns_;
};

}  // namespace

int main() {
  const env::Environment environment = env::Environment::FromProcess();
  auto transport = http::CurlTransport::New({.caFile = environment.Value("SSL_CERT_FILE")});
  if (!transport) {
    std::cerr << "sfclient_probe: " << transport.error().String() << "\n";
    return 1;
  }
  timeutil::RealClock clock;
  Probe probe(*transport, clock);
  for (std::string line; std::getline(std::cin, line);) {
    if (!line.empty()) std::cout << probe.Run(json::parse(line)).dump() << std::endl;
  }
  return 0;
}

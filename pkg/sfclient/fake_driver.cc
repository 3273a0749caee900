/*
 * Plays the Snowflake driver in memory, with scripted answers, failures and user keys in place of
 * a server. Logins, pings and statements first pass through BeginCall, which runs the test's hooks
 * and decides whether the call fails before taking effect. The database then records an event,
 * applies what the call changes and returns the scripted answer or error. Events, counters, keys
 * and pending faults live in the driver, which must outlive its databases and the connections that
 * keep them alive. Nothing is locked, so calls must not overlap between threads.
 */
#include "pkg/sfclient/fake_driver.h"

#include <algorithm>
#include <cctype>
#include <regex>
#include <utility>

#include "pkg/crypto/crypto.h"
#include "pkg/sfclient/jwt.h"
#include "pkg/sfclient/login.h"
#include "pkg/sfclient/wire.h"

namespace sfclient {

namespace {

// The fingerprint of a public key as ALTER USER sets it (base64 DER); "" when unreadable.
std::string TextFingerprint(std::string_view publicKey) {
  auto der = crypto::Base64Decode(publicKey);
  // An empty slot would otherwise get the hash of empty input, which looks like the fingerprint of
  // a real key.
  if (!der || der->empty()) return "";
  return "SHA256:" + crypto::Base64Encode(crypto::Sha256(*der));
}

std::string Upper(std::string_view text) {
  std::string out(text);
  // The cast is needed because toupper is undefined for negative values, which a plain char can
  // hold.
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// ALTER USER ... SET RSA_PUBLIC_KEY = '...' RSA_PUBLIC_KEY_2 = '...' of a user with slots.
void SetUserKeys(FakeDriver& driver, std::string_view sql) {
  // Compiled once, since building a regex is slow. The whole statement must match, with both slots
  // in this order and no closing semicolon; any other ALTER USER leaves the keys as they are.
  static const std::regex kAlter(
      R"(^ALTER USER (\w+) SET RSA_PUBLIC_KEY = '([^']*)' RSA_PUBLIC_KEY_2 = '([^']*)'$)",
      std::regex::icase);
  std::match_results<std::string_view::const_iterator> m;
  if (!std::regex_match(sql.begin(), sql.end(), m, kAlter)) return;
  // Users are looked up in upper case here and at login, so entries in userKeys must be upper-case
  // too. A user without an entry is ignored and not added. Both slots are replaced together, and
  // '' empties one.
  const auto user = driver.userKeys.find(Upper(m[1].str()));
  if (user != driver.userKeys.end()) user->second = {m[2].str(), m[3].str()};
}

// What the real client's errors name of a request to `path` for a handle opened with `config`.
http::Request RequestTo(const Config& config, std::string_view path) {
  http::Request request;
  request.method = "POST";
  auto endpoint = ResolveEndpoint(config);
  request.url = (endpoint ? endpoint->BaseUrl() : "https://" + config.Account) + std::string(path);
  request.timeout =
      config.AttemptTimeout.count() > 0 ? config.AttemptTimeout : kDefaultAttemptTimeout;
  return request;
}

std::string Attempts(int n) { return n == 1 ? "1 attempt" : std::to_string(n) + " attempts"; }

}  // namespace

// A plain value that moves between the idle list and a connection. The id is the number of the
// login that made it, counted over the whole driver, so sessions of different databases do not
// share one.
struct FakeSession {
  int id = 0;
  std::string role;
};

// Conn hands out shared pointers to this object, so it must itself be owned by a shared_ptr, as
// FakeDriver::Open arranges.
class FakeDatabase final : public Database, public std::enable_shared_from_this<FakeDatabase> {
 public:
  FakeDatabase(FakeDriver& driver, size_t index) : driver_(driver), index_(index) {}

  Result<void> Ping(const context::Context& ctx) override {
    auto session = Take(ctx);
    if (!session) return Fail(session.error());
    auto pinged = RunPing(*session, ctx);
    // The session is off the idle list while it is pinged and returns only on success, so a failed
    // ping drops it.
    if (pinged) idle_.push_back(*session);
    return pinged;
  }

  Result<sfclient::Conn> Conn(const context::Context& ctx) override;

  // Succeeds without fail and records one event per call, not one per idle session. Sessions still
  // out are dropped by Put when they come back.
  Result<void> Close() override {
    closed_ = true;
    idle_.clear();
    Record({.type = FakeEvent::Type::kClose});
    return {};
  }

  Result<FakeSession> Take(const context::Context& ctx) {
    if (closed_) return Fail(errors::Error("snowflake database handle is closed"));
    if (!idle_.empty()) {
      FakeSession s = idle_.back();
      idle_.pop_back();
      return s;
    }
    // onCall may open handles of the driver: the settings are looked up after it.
    const auto planned = driver_.BeginCall(FakeEvent::Type::kLogin, "", ctx, index_);
    const Config& config = driver_.opened[index_];
    // The number is used up even if the login fails: when the first login is refused as session 1,
    // the next one is session 2.
    FakeEvent login{
        .type = FakeEvent::Type::kLogin, .session = ++driver_.logins_, .role = config.Role};
    std::optional<errors::SnowflakeError> refusal;
    if (planned) {
      login.ok = false;
      Record(login);
      // Returned as it is, because BeginCall has already added the description of the login
      // attempt. The refusals decided below still need it.
      return Fail(*planned);
    }
    if (config.Authenticator == Authenticator::kSnowflakeJwt) {
      login.fingerprint = PublicKeyFingerprint(config.PrivateKey).value_or("");
      const auto user = driver_.userKeys.find(Upper(config.User));
      // Keys are checked only for users listed in userKeys; anyone else passes, so tests that do
      // not care about keys need no set-up. A listed user must log in with a key from one of the
      // two slots, and a rejected fingerprint is refused even when it is in a slot.
      const bool notOnUser = user != driver_.userKeys.end() &&
                             login.fingerprint != TextFingerprint(user->second.first) &&
                             login.fingerprint != TextFingerprint(user->second.second);
      if (notOnUser || driver_.rejectedFingerprints.contains(login.fingerprint)) {
        refusal = errors::SnowflakeError{"390144", "08001", "", "JWT token is invalid."};
      }
    } else if (driver_.rejectedPasswords.contains(config.Password)) {
      refusal = errors::SnowflakeError{"390100", "08001", "",
                                       "Incorrect username or password was specified."};
    }
    login.ok = !refusal;
    Record(login);
    if (refusal) {
      return Fail(
          errors::Wrap(NewSnowflakeError(std::move(*refusal)), DescribeLoginAttempt(config)));
    }
    return FakeSession{login.session, config.Role};
  }

  void Put(const FakeSession& s) {
    if (!closed_) idle_.push_back(s);
  }

  Result<void> RunPing(const FakeSession& s, const context::Context& ctx) {
    const auto planned = driver_.BeginCall(FakeEvent::Type::kPing, "", ctx, index_);
    // Pings are counted from 1 over all databases of the driver, and pingErrors is keyed by that
    // number. A ping that fails by plan is counted too and uses up its number, and the planned
    // error wins over a scripted one.
    const int nth = ++driver_.pings_;
    const auto scripted = driver_.pingErrors.find(nth);
    const bool ok = scripted == driver_.pingErrors.end() && !planned;
    Record({.type = FakeEvent::Type::kPing, .session = s.id, .role = s.role, .ok = ok});
    if (planned) return Fail(*planned);
    if (!ok) return Fail(scripted->second);
    return {};
  }

  Result<QueryResult> RunStatement(FakeSession& s, FakeEvent::Type type, std::string_view sql,
                                   const context::Context& ctx) {
    const auto planned = driver_.BeginCall(type, sql, ctx, index_);
    // BeginCall sets holdBack_ when the statement should take effect only after its caller has
    // seen the failure. The key change is stored and lands at the start of the next call or
    // through ApplyLate. The text is copied because the view may be gone by then, and exchange
    // clears the mark so that the next statement does not inherit it.
    if (planned && std::exchange(driver_.holdBack_, false)) {
      driver_.late_ = [&driver = driver_, sql = std::string(sql)] { SetUserKeys(driver, sql); };
    }
    // The first answer whose match occurs anywhere in the statement wins, so specific entries must
    // stand before general ones. An empty match fits every statement.
    const auto answer = std::find_if(
        driver_.answers.begin(), driver_.answers.end(),
        [&](const FakeAnswer& a) { return sql.find(a.match) != std::string_view::npos; });
    const bool failed = (answer != driver_.answers.end() && answer->error) || planned;
    // Recorded before the role changes, so a USE ROLE appears under the role it was issued from.
    // Failed statements are recorded as well, with ok false.
    Record({.type = type, .session = s.id, .sql = std::string(sql), .role = s.role, .ok = !failed});
    if (planned) return Fail(*planned);
    if (failed) return Fail(*answer->error);
    // Reached only when the statement succeeds on the server side, so a refused USE ROLE or ALTER
    // USER changes nothing.
    if (auto role = UseRoleTarget(sql)) s.role = *role;
    SetUserKeys(driver_, sql);
    // The effect is already applied and the event says ok: the statement ran and only its answer
    // is lost. Swapping the error out keeps it from failing a later statement.
    if (driver_.lostAnswer_) {
      std::optional<errors::Error> lost;
      lost.swap(driver_.lostAnswer_);
      return Fail(*lost);
    }
    // A statement that no answer matches succeeds with an empty result.
    return answer == driver_.answers.end() ? QueryResult{} : answer->result;
  }

  // A release that fails drops the session, as a session that cannot be closed is dropped.
  Result<void> RunRelease(const FakeSession& s, bool keep) {
    // releaseErrors is keyed by the number of the release, counted from 1 over the whole driver.
    const auto scripted = driver_.releaseErrors.find(++driver_.releases_);
    const bool ok = scripted == driver_.releaseErrors.end();
    Record({.type = FakeEvent::Type::kRelease, .session = s.id, .role = s.role, .ok = ok});
    if (!ok) return Fail(scripted->second);
    if (keep) Put(s);
    return {};
  }

  void Record(FakeEvent e) {
    // The index tells handles apart in the shared event list and is also the position of their
    // settings in `opened`.
    e.database = index_;
    driver_.events.push_back(std::move(e));
  }

 private:
  // "USE ROLE name" (any case, an optional ";"): the role it switches to.
  static std::optional<std::string> UseRoleTarget(std::string_view sql) {
    // Works on an upper-cased copy cut at the first semicolon. " use role  sysadmin ; " becomes "
    // USE ROLE  SYSADMIN ", the prefix is found at position 1, and trimming what follows it leaves
    // "SYSADMIN".
    std::string words;
    for (char c : sql) {
      if (c == ';') break;
      words += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    constexpr std::string_view kUseRole = "USE ROLE ";
    const auto start = words.find_first_not_of(" \t\n");
    if (start == std::string::npos || words.compare(start, kUseRole.size(), kUseRole) != 0) {
      return std::nullopt;
    }
    std::string role = words.substr(start + kUseRole.size());
    // A blank name comes out as empty text: the first erase gets npos and removes everything, and
    // in the second npos + 1 wraps round to 0.
    role.erase(0, role.find_first_not_of(" \t\n"));
    role.erase(role.find_last_not_of(" \t\n") + 1);
    return role;
  }

  FakeDriver& driver_;
  size_t index_;
  std::vector<FakeSession> idle_;
  bool closed_ = false;
};

class FakeConnection final : public Connection {
 public:
  FakeConnection(std::shared_ptr<FakeDatabase> db, FakeSession session)
      : db_(std::move(db)), session_(std::move(session)) {}

  Result<void> Ping(const context::Context& ctx) override {
    auto pinged = db_->RunPing(session_, ctx);
    // A ping can only clear the flag. A good one after a statement does not make the session
    // reusable again.
    keep_ = keep_ && pinged.has_value();
    return pinged;
  }
  Result<void> Exec(const context::Context& ctx, std::string_view sql) override {
    keep_ = false;  // as the real client: a session a statement ran on is not reused
    auto result = db_->RunStatement(session_, FakeEvent::Type::kExec, sql, ctx);
    if (!result) return Fail(result.error());
    return {};
  }
  Result<QueryResult> Query(const context::Context& ctx, std::string_view sql) override {
    keep_ = false;
    return db_->RunStatement(session_, FakeEvent::Type::kQuery, sql, ctx);
  }
  void KeepForReuse() override { keep_ = true; }
  Result<void> Release() override { return db_->RunRelease(session_, keep_); }

 private:
  std::shared_ptr<FakeDatabase> db_;
  FakeSession session_;
  bool keep_ = true;
};

// Defined outside the class because it needs FakeConnection complete, and that class in turn uses
// FakeDatabase.
Result<sfclient::Conn> FakeDatabase::Conn(const context::Context& ctx) {
  auto session = Take(ctx);
  if (!session) return Fail(session.error());
  // The connection takes a share in the database, so it keeps working after the test drops its
  // handle.
  return sfclient::Conn(std::make_unique<FakeConnection>(shared_from_this(), *session));
}

FakeAnswer FakeAnswer::Text(std::string match, std::string text) {
  FakeAnswer a{.match = std::move(match)};
  a.result.columns = 1;
  a.result.rows.push_back({std::move(text)});
  return a;
}

FakeAnswer FakeAnswer::Rows(std::string match, std::vector<std::string> columns,
                            std::vector<Row> rows) {
  FakeAnswer a{.match = std::move(match)};
  // The count must be read before the next line moves the names away.
  a.result.columns = columns.size();
  a.result.columnNames = std::move(columns);
  a.result.rows = std::move(rows);
  return a;
}

FakeAnswer FakeAnswer::Fails(std::string match, errors::Error error) {
  return FakeAnswer{.match = std::move(match), .error = std::move(error)};
}

Result<std::shared_ptr<Database>> FakeDriver::Open(const Config& config) {
  // Settings are checked as in the real driver and before openError, so bad settings are reported
  // even when a failure is scripted. A failed open leaves no entry in `opened`.
  auto endpoint = ResolveEndpoint(config);
  if (!endpoint) return Fail(endpoint.error());
  if (openError) return Fail(*openError);
  opened.push_back(config);
  return std::shared_ptr<Database>(std::make_shared<FakeDatabase>(*this, opened.size() - 1));
}

// Has to be called from onCall: BeginCall clears pending failures just before that hook and reads
// them just after it. With afterApplying the statement takes effect first and then its answer is
// lost; otherwise it fails without effect.
void FakeDriver::FailThisCall(errors::Error error, bool afterApplying) {
  thisFault_.reset();
  (afterApplying ? lostAnswer_ : thisCall_) = std::move(error);
}

void FakeDriver::FailThisCall(http::Fault fault, http::Effect effect) {
  // The two overloads clear each other's settings, so the last one called in a hook decides.
  thisCall_.reset();
  lostAnswer_.reset();
  thisFault_ = {fault, effect};
}

void FakeDriver::ApplyLate() {
  // Taken first: the change may not land twice, whatever it does.
  if (auto change = std::exchange(late_, nullptr)) change();
}

// Returns the error of a call that fails before taking effect, or nothing when the call should go
// ahead. In the second case lostAnswer_ may be set, and RunStatement returns that error once it
// has applied the statement.
std::optional<errors::Error> FakeDriver::BeginCall(FakeEvent::Type type, std::string_view sql,
                                                   const context::Context& ctx, size_t database) {
  if (beforeCall) beforeCall();
  // A change held back from an earlier call lands before this call's own hook and effect, so that
  // onCall already sees it.
  ApplyLate();
  // What an earlier call left pending must not spill into this one, so these resets have to come
  // before onCall.
  thisCall_.reset();
  lostAnswer_.reset();
  thisFault_.reset();
  holdBack_ = false;
  if (onCall) onCall(type, sql);
  // Looked up only now because onCall may open handles, and a growing vector moves its elements
  // and would leave an earlier reference dangling.
  const Config& config = opened[database];
  const bool login = type == FakeEvent::Type::kLogin;
  const bool statement = type == FakeEvent::Type::kExec || type == FakeEvent::Type::kQuery;
  if (thisFault_) {
    const auto [fault, effect] = *std::exchange(thisFault_, std::nullopt);
    errors::Error error = FaultError(fault, type, config, ctx.CancelReason());
    // Returning nothing lets RunStatement make the change; the error waits in lostAnswer_ until
    // that is done.
    if (effect == http::Effect::kApplied && statement) {
      lostAnswer_ = std::move(error);
      return std::nullopt;
    }
    // Only statements can land late. For a login or a ping the chosen effect makes no difference,
    // and the error is simply returned.
    holdBack_ = effect == http::Effect::kAppliedLate && statement;
    return error;
  }
  // As the real client marks a statement whose answer was lost: it may have run.
  if (lostAnswer_ && !login && !errors::Is<errors::Unanswered>(*lostAnswer_)) {
    lostAnswer_ = errors::Wrap(*lostAnswer_, "snowflake statement may have run",
                               errors::Unanswered{errors::Unanswered::Outcome::kUnknown});
  }
  // A login or a ping changes nothing that its lost answer could leave behind.
  if (lostAnswer_ && !statement) thisCall_ = std::exchange(lostAnswer_, std::nullopt);
  // As the real client: nothing is sent on a cancelled context.
  if (!thisCall_ && ctx.Cancelled()) {
    thisCall_ =
        login ? http::CancelledBeforeSending(RequestTo(config, "/session/v1/login-request"),
                                             ctx.CancelReason())
              : errors::Error(std::string("snowflake statement not sent: ") + ctx.CancelReason(),
                              errors::Unanswered{errors::Unanswered::Outcome::kNotSent});
  }
  std::optional<errors::Error> out;
  out.swap(thisCall_);
  // A cancelled context beats a lost answer. Since nothing was sent, the statement must not be
  // applied or reported as one that may have run.
  if (out) lostAnswer_.reset();
  if (out && login) out = errors::Wrap(*out, DescribeLoginAttempt(config));
  return out;
}

// Builds the error the real client would end with once its retries are spent, without running or
// waiting for them. The result depends on the kind of call, since a login changes nothing while a
// statement may have run.
errors::Error FakeDriver::FaultError(http::Fault fault, FakeEvent::Type type, const Config& config,
                                     const char* cancelReason) {
  using http::Fault;
  // A test can ask for a cancellation while its context is still live; the general reason then
  // stands in for the missing one.
  const char* reason = cancelReason != nullptr ? cancelReason : http::kInterrupted;
  const errors::TransportError timeLimit{errors::TransportError::Reason::kTimeout};
  if (type == FakeEvent::Type::kLogin) {
    const http::Request request = RequestTo(config, "/session/v1/login-request");
    // The first attempt is not a retry, hence the one added to the count.
    const std::string attempts = "no answer from snowflake after " + Attempts(kMaxLoginRetries + 1);
    // A placeholder: each case of the switch replaces it.
    errors::Error error("");
    switch (fault) {
      case Fault::kRefused:
        // Snowflake words a refusal by the kind of credential, so the error follows the handle's
        // authenticator.
        error = config.Authenticator == Authenticator::kSnowflakeJwt
                    ? NewSnowflakeError({"390144", "08001", "", "JWT token is invalid."})
                    : NewSnowflakeError(
                          {"390100", "08001", "", "Incorrect username or password was specified."});
        break;
      case Fault::kTransient:
        error = errors::Wrap(errors::Error("snowflake answered HTTP status 503"), attempts);
        break;
      case Fault::kDropped:
      case Fault::kNotSent:
        error = errors::Wrap(*http::AttemptFailure(fault, request), attempts);
        break;
      case Fault::kTimeout:
        // The login's time limit ends the fifth attempt of a minute each.
        error = errors::Wrap(*http::AttemptFailure(fault, request),
                             "no answer from snowflake within the time limit after " + Attempts(5),
                             timeLimit);
        break;
      case Fault::kCancelled:
        error = *http::AttemptFailure(fault, request, reason);
        break;
    }
    return errors::Wrap(std::move(error), DescribeLoginAttempt(config));
  }

  const errors::Unanswered unknown{errors::Unanswered::Outcome::kUnknown};
  const http::Request request = RequestTo(config, "/queries/v1/query-request");
  // Both choices come out in milliseconds, so the default of 300 s reads "300000 ms" in the
  // message below.
  const auto limit =
      config.RequestTimeout.count() > 0 ? config.RequestTimeout : kDefaultRequestTimeout;
  const std::string limitText = "no answer from snowflake within the time limit after ";
  // What every attempt met, and the time limit that ended the retries.
  auto retriesSpent = [&](int attempts) {
    // An HTTP 503 is an answer from the service and is built by hand; the other faults are
    // failures of the transport and come from AttemptFailure.
    auto last = fault == Fault::kTransient ? errors::Error("snowflake answered HTTP status 503")
                                           : *http::AttemptFailure(fault, request);
    return errors::Wrap(std::move(last), limitText + Attempts(attempts), timeLimit);
  };
  switch (fault) {
    case Fault::kRefused:
      // Not marked as unanswered: Snowflake replied, so it is certain that the statement did not
      // run.
      return NewSnowflakeError({"003001", "42501", "",
                                "SQL access control error: Insufficient privileges to operate "
                                "on this object"});
    case Fault::kNotSent:
      // The outcome kNotSent tells callers that the statement cannot have run, unlike kUnknown in
      // the cases below.
      return errors::Wrap(retriesSpent(24), "snowflake statement not sent",
                          errors::Unanswered{errors::Unanswered::Outcome::kNotSent});
    case Fault::kTransient:
    case Fault::kDropped:
    case Fault::kTimeout: {
      // The abort meets the same fault within its own time limit.
      http::Request abort = RequestTo(config, "/queries/v1/abort-request");
      // The abort has a shorter limit than a statement's attempt, so its failure must be formed
      // with that limit.
      abort.timeout = kCloseTimeout;
      const std::string abortFailure = fault == Fault::kTransient
                                           ? "snowflake answered HTTP status 503"
                                           : http::AttemptFailure(fault, abort)->String();
      // A minute per attempt fills the time limit in five; quicker failures take more, and an
      // abort's five seconds hold one timed-out attempt or a couple of quicker ones.
      const int attempts = fault == Fault::kTimeout ? 5 : 24;
      const int abortAttempts = fault == Fault::kTimeout ? 1 : 2;
      return errors::Wrap(
          retriesSpent(attempts),
          "snowflake statement did not finish within the time limit of " +
              std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(limit).count()) +
              " ms; it may have run and could not be aborted (" + limitText +
              Attempts(abortAttempts) + ": " + abortFailure + ")",
          unknown);
    }
    case Fault::kCancelled:
      // The abort goes out on a context of its own; the interrupt is the whole story.
      return errors::Error(std::string("snowflake statement ") + reason +
                               "; the statement may have run (the service was asked to abort it)",
                           unknown);
  }
  // Reached only by a value outside the enumeration. The switch has no default, so compilers can
  // warn when a new fault is not handled.
  return errors::Error("unknown fault");
}

// Returns copies in the order recorded, over all databases of the driver.
std::vector<FakeEvent> FakeDriver::EventsOf(FakeEvent::Type type) const {
  std::vector<FakeEvent> out;
  std::copy_if(events.begin(), events.end(), std::back_inserter(out),
               [type](const FakeEvent& e) { return e.type == type; });
  return out;
}

std::vector<std::string> FakeDriver::Statements() const {
  std::vector<std::string> out;
  for (const auto& e : events) {
    // Failed statements are included. Pings are not, although the real client runs a statement for
    // them.
    if (e.type == FakeEvent::Type::kExec || e.type == FakeEvent::Type::kQuery) out.push_back(e.sql);
  }
  return out;
}

errors::Error FakeDriver::SnowflakeFailure(std::string code, std::string sqlState,
                                           std::string message) {
  return NewSnowflakeError({std::move(code), std::move(sqlState), "", std::move(message)});
}

}  // namespace sfclient

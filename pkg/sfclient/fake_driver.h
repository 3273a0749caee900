// A Driver for the tools' unit tests: records each Config it opened and every login, ping,
// statement and release (with the role in force), and answers from a script. Its handles keep
// idle sessions, switch roles and fail as the real client does.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "pkg/http/fake_faults.h"
#include "pkg/sfclient/database.h"
#include "pkg/sfclient/session.h"

namespace sfclient {

struct FakeEvent {
  enum class Type { kLogin, kPing, kExec, kQuery, kRelease, kClose };
  Type type = Type::kLogin;
  size_t database = 0;        // index into FakeDriver::opened
  int session = 0;            // the login that made the session: 1 for the driver's first login
  std::string sql{};          // kExec, kQuery
  std::string role{};         // role in force on the session; "" for the user's default role
  std::string fingerprint{};  // kLogin with a key pair: the public key offered
  bool ok = true;
};

// How statements containing `match` are answered: rows, or an error.
struct FakeAnswer {
  std::string match;  // empty: every statement
  QueryResult result{};
  std::optional<errors::Error> error{};

  // One row of one text column.
  static FakeAnswer Text(std::string match, std::string text);
  // Named columns and their rows.
  static FakeAnswer Rows(std::string match, std::vector<std::string> columns,
                         std::vector<Row> rows);
  static FakeAnswer Fails(std::string match, errors::Error error);
};

// The driver must outlive the handles it opened.
class FakeDriver final : public Driver {
 public:
  // Checks the settings as the real driver does, then records them.
  [[nodiscard]] Result<std::shared_ptr<Database>> Open(const Config& config) override;

  // Script.
  std::optional<errors::Error> openError;      // Open fails with it after the checks
  std::set<std::string> rejectedFingerprints;  // key-pair logins fail ("JWT token is invalid.")
  std::set<std::string> rejectedPasswords;     // password logins fail (390100)
  std::map<int, errors::Error> pingErrors;     // the nth ping (from 1, all handles) fails
  std::map<int, errors::Error> releaseErrors;  // the nth release fails; its session is dropped
  std::vector<FakeAnswer> answers;             // the first that matches; else no rows
  // Users with key-pair slots, by upper-case name: the public keys (base64 DER, as ALTER USER
  // sets them) of RSA_PUBLIC_KEY and RSA_PUBLIC_KEY_2. A key-pair login of such a user
  // succeeds only with one of them; "ALTER USER <name> SET RSA_PUBLIC_KEY = '...'
  // RSA_PUBLIC_KEY_2 = '...'" sets them.
  std::map<std::string, std::pair<std::string, std::string>> userKeys;

  // Called first by every login, ping and statement, before a held-back change lands: to let
  // another fake's held-back changes land as well (aws.beforeCall = [&] { driver.ApplyLate(); }).
  std::function<void()> beforeCall;
  // Called first by every login, ping and statement after beforeCall and ApplyLate: a test's
  // scheduler runs here, and may plan this very call's failure with FailThisCall.
  std::function<void(FakeEvent::Type type, std::string_view sql)> onCall;
  // Makes the call now being made (from onCall) fail with `error`: before it is run, or,
  // `afterApplying`, once a statement has run (its answer lost on the way back). A lost
  // answer without an errors::Unanswered kind gets kUnknown, as the real client marks it.
  void FailThisCall(errors::Error error, bool afterApplying = false);
  // Makes the call now being made (from onCall) fail as the real client fails when every
  // attempt meets `fault` (FaultError). `effect`: whether a statement's change (the keys an
  // ALTER USER sets) is made all the same, at once (kApplied) or held back until ApplyLate
  // (kAppliedLate: after the caller was given the failure, before the next call). A role that
  // a failed USE ROLE would switch to is never taken up.
  void FailThisCall(http::Fault fault, http::Effect effect = http::Effect::kNone);
  // Makes a held-back change now; nothing when there is none. Every login, ping and statement
  // calls it first; a test calls it itself to let the last call's change land after the run.
  void ApplyLate();
  [[nodiscard]] bool HasLate() const { return static_cast<bool>(late_); }

  // Record.
  std::vector<Config> opened;
  std::vector<FakeEvent> events;

  [[nodiscard]] std::vector<FakeEvent> EventsOf(FakeEvent::Type type) const;
  // The statements run (Exec and QueryRowString), in order.
  [[nodiscard]] std::vector<std::string> Statements() const;

  // The error the real client gives for a statement Snowflake refused.
  [[nodiscard]] static errors::Error SnowflakeFailure(std::string code, std::string sqlState,
                                                      std::string message);

  // The error the real client returns for a login (kLogin) or a statement (kPing, kExec,
  // kQuery) of a handle opened with `config` when every attempt meets `fault`, of the same
  // kinds and in the same words. A login's is behind DescribeLoginAttempt and carries no
  // errors::Unanswered: kRefused 390100 or 390144; kTransient, kDropped and kNotSent the
  // retries spent; kTimeout the time limit (TransportError kTimeout); kCancelled the attempt's
  // TransportError. A statement's carries errors::Unanswered outermost: kRefused is a
  // SnowflakeError (003001) without it; kNotSent "snowflake statement not sent" (kNotSent)
  // behind the time limit's TransportError; kTransient, kDropped and kTimeout the time limit
  // and an abort (kUnknown); kCancelled the interrupt and an abort (kUnknown), with no
  // TransportError. kCancelled names `cancelReason` (nullptr: http::kInterrupted).
  [[nodiscard]] static errors::Error FaultError(http::Fault fault, FakeEvent::Type type,
                                                const Config& config,
                                                const char* cancelReason = nullptr);

 private:
  friend class FakeDatabase;
  friend class FakeConnection;
  int logins_ = 0;
  int pings_ = 0;
  int releases_ = 0;
  std::optional<errors::Error> thisCall_;
  std::optional<errors::Error> lostAnswer_;
  std::optional<std::pair<http::Fault, http::Effect>> thisFault_;
  bool holdBack_ = false;  // the failure just returned holds its statement's change back
  std::function<void()> late_;

  // Runs beforeCall, ApplyLate and onCall, and then returns the failure planned before the
  // call, if any, as the real client words it; `database` is the handle the call is made on.
  std::optional<errors::Error> BeginCall(FakeEvent::Type type, std::string_view sql,
                                         const context::Context& ctx, size_t database);
};

}  // namespace sfclient

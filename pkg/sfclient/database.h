// Database handles and dedicated connections, behind interfaces so that the tools' logic can be
// tested with FakeDriver (fake_driver.h). RealDriver speaks to Snowflake over a Transport.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "pkg/context/context.h"
#include "pkg/errors/error.h"
#include "pkg/http/transport.h"
#include "pkg/sfclient/config.h"
#include "pkg/sfclient/session.h"
#include "pkg/timeutil/clock.h"

namespace sfclient {

// What a Conn runs on: one logged-in session, held until released.
class Connection {
 public:
  virtual ~Connection() = default;
  [[nodiscard]] virtual Result<void> Ping(const context::Context& ctx) = 0;
  [[nodiscard]] virtual Result<void> Exec(const context::Context& ctx, std::string_view sql) = 0;
  [[nodiscard]] virtual Result<QueryResult> Query(const context::Context& ctx,
                                                  std::string_view sql) = 0;
  // Gives the session back to its handle. Called once.
  [[nodiscard]] virtual Result<void> Release() = 0;
  // See Conn::KeepForReuse.
  virtual void KeepForReuse() = 0;
  // See Conn::Role.
  [[nodiscard]] virtual std::string Role() const = 0;
};

// A dedicated connection: every statement on it runs in the same Snowflake session, so a role
// switch holds for the statements that follow on it. Move-only; released to its handle by
// Close() or the destructor. A session whose state a statement may have changed (a role, say)
// is not kept for reuse by the handle, so that the change never reaches another Conn.
class Conn {
 public:
  Conn() = default;
  explicit Conn(std::unique_ptr<Connection> impl) : impl_(std::move(impl)) {}
  Conn(Conn&&) noexcept = default;
  Conn& operator=(Conn&& other) noexcept;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  ~Conn() { (void)Close(); }

  // Runs "SELECT 1".
  [[nodiscard]] Result<void> Ping(const context::Context& ctx);
  // Runs a statement and ignores its rows.
  [[nodiscard]] Result<void> Exec(const context::Context& ctx, std::string_view sql);
  // Runs a statement and returns the first row's only value as text. No row, a column count
  // other than one, or a null value is an error. Further rows are not read.
  [[nodiscard]] Result<std::string> QueryRowString(const context::Context& ctx,
                                                   std::string_view sql);
  // Runs a statement and returns all its rows, with the columns' names.
  [[nodiscard]] Result<QueryResult> Query(const context::Context& ctx, std::string_view sql);
  // Returns the connection to its handle; later calls on this Conn fail. Closing twice is fine.
  [[nodiscard]] Result<void> Close();
  // Lets the handle reuse the session once it is released, although statements ran on it: the
  // caller vouches that what they changed (a role) may serve the handle's later users. Saves
  // the next user of the handle a login.
  void KeepForReuse() {
    if (impl_) impl_->KeepForReuse();
  }

  // The role the session is in, as its login and its statements' answers report it ("" when
  // unknown or closed): a role once taken need not be taken again on the same session.
  [[nodiscard]] std::string Role() const { return impl_ ? impl_->Role() : std::string(); }

  [[nodiscard]] bool IsOpen() const { return impl_ != nullptr; }

 private:
  std::unique_ptr<Connection> impl_;
};

// A database handle: logs in on demand and keeps idle sessions for reuse until it is closed.
class Database {
 public:
  virtual ~Database() = default;
  // Runs "SELECT 1" on an idle session, logging in if there is none. Success means the
  // credentials work. A session whose ping fails is not kept.
  [[nodiscard]] virtual Result<void> Ping(const context::Context& ctx) = 0;
  // A dedicated connection on an idle session, or on a new login.
  [[nodiscard]] virtual Result<sfclient::Conn> Conn(const context::Context& ctx) = 0;
  // Ends every idle session on the server; connections still out end theirs when released.
  // Every session is closed even when one fails; the first failure is returned. Later Ping and
  // Conn calls fail.
  [[nodiscard]] virtual Result<void> Close() = 0;
};

class Driver {
 public:
  virtual ~Driver() = default;
  // Checks the settings (ResolveEndpoint) and makes a handle. Does not contact Snowflake.
  [[nodiscard]] virtual Result<std::shared_ptr<Database>> Open(const Config& config) = 0;
};

// The driver that reaches Snowflake. `transport` and `clock` must outlive every handle.
class RealDriver final : public Driver {
 public:
  RealDriver(http::Transport& transport, timeutil::Clock& clock)
      : transport_(transport), clock_(clock) {}
  [[nodiscard]] Result<std::shared_ptr<Database>> Open(const Config& config) override;

 private:
  http::Transport& transport_;
  timeutil::Clock& clock_;
};

}  // namespace sfclient

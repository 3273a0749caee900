/*
 * Runs database handles and connections on logged-in sessions, which a pool lends out and takes
 * back. Taking one pops an idle session or logs in; giving it back stores it, or ends it on the
 * server once the handle is closed. A connection gives its session back only while its keep flag
 * is set, and statements clear that flag so that changed session state reaches no other user.
 * Connections share ownership of the pool, so they can outlive their handle.
 */
#include "pkg/sfclient/database.h"

#include <fmt/format.h>

#include <mutex>
#include <vector>

#include "pkg/crypto/crypto.h"
#include "pkg/sfclient/session.h"

namespace sfclient {
namespace {

constexpr std::string_view kPing = "SELECT 1";

// Ends a session that is not kept. The session is dropped either way, so a failure to say
// goodbye to the server leaves nothing to undo.
void Discard(std::unique_ptr<Session> session) {
  // The goodbye gets a context of its own, because the caller's may already be cancelled or out of
  // time when the session is dropped.
  if (session) (void)session->Close(context::Context::WithTimeout(kCloseTimeout));
}

// The sessions of one handle: idle ones kept for reuse, new ones logged in on demand.
class Pool {
 public:
  Pool(http::Transport& transport, timeutil::Clock& clock, Config config, Endpoint endpoint)
      : transport_(transport),
        clock_(clock),
        config_(std::move(config)),
        endpoint_(std::move(endpoint)) {}
  // Later logins need the password, so the copy lives as long as the pool and is wiped when the
  // last handle or connection lets go of it.
  ~Pool() { crypto::Wipe(config_.Password); }

  // The lock covers only the idle list. The login runs outside it, so a slow one does not hold up
  // other users; callers that find no idle session at the same moment each log in. If the handle
  // is closed during a login, Put ends that session later.
  Result<std::unique_ptr<Session>> Take(const context::Context& ctx) {
    {
      std::lock_guard lock(mu_);
      if (closed_) return Fail(errors::Error("snowflake database handle is closed"));
      if (!idle_.empty()) {
        auto session = std::move(idle_.back());
        idle_.pop_back();
        return session;
      }
    }
    return Session::Open(ctx, transport_, clock_, config_, endpoint_);
  }

  // Checking closed_ under the lock that Close takes means a session is either in the list Close
  // empties or ended here. Without the check, one returned after Close would stay open on the
  // server.
  void Put(std::unique_ptr<Session> session) {
    {
      std::lock_guard lock(mu_);
      if (!closed_) {
        idle_.push_back(std::move(session));
        return;
      }
    }
    Discard(std::move(session));
  }

  Result<void> Close() {
    std::vector<std::unique_ptr<Session>> idle;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      // Swapping the list out lets the sessions be closed without holding the lock, and leaves a
      // second Close with nothing to do but succeed.
      idle.swap(idle_);
    }
    Result<void> first;
    for (auto& session : idle) {
      auto closed = session->Close(context::Context::WithTimeout(kCloseTimeout));
      // `first` holds success until something fails, so later failures do not replace the first
      // and the loop still reaches the remaining sessions.
      if (!closed && first) first = Fail(closed.error());
    }
    return first;
  }

 private:
  // Connections can keep the pool alive after their handle is gone, so the transport and clock
  // must outlive them as well.
  http::Transport& transport_;
  timeutil::Clock& clock_;
  Config config_;
  Endpoint endpoint_;
  std::mutex mu_;
  std::vector<std::unique_ptr<Session>> idle_;
  bool closed_ = false;
};

class RealConnection final : public Connection {
 public:
  RealConnection(std::shared_ptr<Pool> pool, std::unique_ptr<Session> session)
      : pool_(std::move(pool)), session_(std::move(session)) {}

  Result<void> Ping(const context::Context& ctx) override {
    auto result = session_->Query(ctx, kPing);
    if (!result) {
      // A failed ping clears the flag, but a successful one leaves it as it was: a ping after Exec
      // does not make the session reusable again.
      keep_ = false;
      return Fail(result.error());
    }
    return {};
  }

  Result<void> Exec(const context::Context& ctx, std::string_view sql) override {
    keep_ = false;  // the statement may change the session's role or other state
    auto result = session_->Query(ctx, sql);
    if (!result) return Fail(result.error());
    return {};
  }

  Result<QueryResult> Query(const context::Context& ctx, std::string_view sql) override {
    keep_ = false;
    return session_->Query(ctx, sql);
  }

  // Holds only until the next statement, which clears the flag again, so it belongs after the last
  // one.
  void KeepForReuse() override { keep_ = true; }
  std::string Role() const override { return session_ ? session_->Role() : std::string(); }

  // Both branches move the session out, so a second call would have none to work on. Handing it to
  // the pool reports success even if the pool is closed and ending the session there fails.
  Result<void> Release() override {
    if (keep_) {
      pool_->Put(std::move(session_));
      return {};
    }
    auto session = std::move(session_);
    return session->Close(context::Context::WithTimeout(kCloseTimeout));
  }

 private:
  std::shared_ptr<Pool> pool_;
  std::unique_ptr<Session> session_;
  bool keep_ = true;
};

class RealDatabase final : public Database {
 public:
  explicit RealDatabase(std::shared_ptr<Pool> pool) : pool_(std::move(pool)) {}
  ~RealDatabase() override { (void)pool_->Close(); }

  Result<void> Ping(const context::Context& ctx) override {
    auto session = pool_->Take(ctx);
    if (!session) return Fail(session.error());
    auto result = (*session)->Query(ctx, kPing);
    if (!result) {
      Discard(std::move(*session));
      return Fail(result.error());
    }
    pool_->Put(std::move(*session));
    return {};
  }

  Result<sfclient::Conn> Conn(const context::Context& ctx) override {
    auto session = pool_->Take(ctx);
    if (!session) return Fail(session.error());
    return sfclient::Conn(std::make_unique<RealConnection>(pool_, std::move(*session)));
  }

  Result<void> Close() override { return pool_->Close(); }

 private:
  std::shared_ptr<Pool> pool_;
};

}  // namespace

Conn& Conn::operator=(Conn&& other) noexcept {
  // Without this check, assigning a Conn to itself would release the session it is meant to keep.
  if (this != &other) {
    (void)Close();
    impl_ = std::move(other.impl_);
  }
  return *this;
}

Result<void> Conn::Ping(const context::Context& ctx) {
  if (!impl_) return Fail(errors::Error("snowflake connection is closed"));
  return impl_->Ping(ctx);
}

Result<void> Conn::Exec(const context::Context& ctx, std::string_view sql) {
  if (!impl_) return Fail(errors::Error("snowflake connection is closed"));
  return impl_->Exec(ctx, sql);
}

Result<std::string> Conn::QueryRowString(const context::Context& ctx, std::string_view sql) {
  auto result = Query(ctx, sql);
  if (!result) return Fail(result.error());
  return FirstRowString(*result);
}

Result<QueryResult> Conn::Query(const context::Context& ctx, std::string_view sql) {
  if (!impl_) return Fail(errors::Error("snowflake connection is closed"));
  return impl_->Query(ctx, sql);
}

Result<void> Conn::Close() {
  if (!impl_) return {};
  // Emptying impl_ before the release marks the Conn closed even when the release fails, and turns
  // a second Close into a harmless success.
  auto impl = std::move(impl_);
  return impl->Release();
}

Result<std::shared_ptr<Database>> RealDriver::Open(const Config& config) {
  auto endpoint = ResolveEndpoint(config);
  if (!endpoint) return Fail(endpoint.error());
  return std::shared_ptr<Database>(std::make_shared<RealDatabase>(
      std::make_shared<Pool>(transport_, clock_, config, std::move(*endpoint))));
}

}  // namespace sfclient

// The real Transport, on libcurl: HTTPS with the peer's certificate and host name always
// verified, one kept-alive connection per host, proxies from the usual variables.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "pkg/http/transport.h"

namespace http {

struct CurlOptions {
  // A PEM file of CA certificates trusted besides the system's store; empty: the store only.
  std::string caFile;
  // Limit for setting up a connection (TCP and TLS).
  std::chrono::milliseconds connectTimeout{10'000};
  // Limit for a whole exchange when the request sets none.
  std::chrono::milliseconds timeout{60'000};
  // The User-Agent text; a request's own User-Agent header wins.
  std::string userAgent;
};

// Owns one libcurl easy handle, reused for every request so that libcurl keeps the
// connection to each host open between requests. Move-only. One transport serves one thread:
// it carries one exchange at a time, and callers on several threads need one each.
//
// Send returns every HTTP status as a Response. It fails, with an errors::TransportError kind,
// when no complete response arrived (name resolution, connect, TLS, time-out, send, receive)
// or when the request cannot be sent as given; the error text names the method, the
// scheme://host:port/path and libcurl's message, never the query string, headers or body.
// A context deadline that is already past fails at once, without sending; a cancelled context
// fails (kCancelled, with the cancellation's reason) at once, or mid-exchange as soon as it is
// cancelled, the connection then being dropped. Once the context is cancelled no request leaves,
// even one whose connection was being set up; a complete reply that arrived together with the
// interrupt is returned. Every failure's TransportError says whether the request may have left
// (`sent`). A request is sent at most once: when a reused connection closes before any reply,
// Send fails (kReceive) rather than let libcurl send it again unseen, since the server may have
// carried it out. A failure of libcurl's multi interface names the call and libcurl's text for
// it. Redirects are returned as they are, never followed. Nothing of a request or response is
// logged.
class CurlTransport final : public Transport {
 public:
  // Fails when libcurl cannot be set up, an option is out of range, or caFile cannot be read.
  [[nodiscard]] static Result<CurlTransport> New(CurlOptions options = {});

  CurlTransport(CurlTransport&&) noexcept;
  CurlTransport& operator=(CurlTransport&&) noexcept;
  ~CurlTransport() override;

  [[nodiscard]] Result<Response> Send(const context::Context& ctx, const Request& request) override;

 private:
  struct Handle;
  CurlTransport(std::unique_ptr<Handle> handle, CurlOptions options);

  std::unique_ptr<Handle> handle_;
  CurlOptions options_;
};

}  // namespace http

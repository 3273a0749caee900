// One HTTP exchange at a time over a kept-alive connection: the only thing that touches the
// network. Clients take a Transport& so that unit tests can answer requests in-process.
#pragma once

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/context/context.h"
#include "pkg/errors/error.h"

namespace http {

// How long an exchange may wait for its answer before the clients warn that it is slow.
inline constexpr std::chrono::seconds kSlowAnswer{10};

struct Header {
  std::string name;
  std::string value;
};

struct Request {
  std::string method = "GET";  // "GET", "POST", "PUT", "DELETE"
  std::string url;             // absolute: scheme, host, optional port, path and query
  std::vector<Header> headers;
  std::string body;
  // Whole-exchange limit for this request; zero means the transport's default. A context
  // deadline that comes sooner wins.
  std::chrono::milliseconds timeout{0};
  // When the answer has not come `slowAfter` after sending began (zero: never), the transport
  // calls `onSlow` once, on the sending thread, and goes on waiting: so that a hanging request
  // can be reported while it hangs. `onSlow` must not send requests.
  std::chrono::milliseconds slowAfter{0};
  std::function<void()> onSlow;
};

struct Response {
  int64_t status = 0;
  std::vector<Header> headers;  // in the order received; names as sent by the server
  std::string body;

  // The first header of that name, compared without regard to ASCII case.
  [[nodiscard]] std::optional<std::string> GetHeader(std::string_view name) const {
    for (const auto& h : headers) {
      if (h.name.size() == name.size() &&
          std::equal(h.name.begin(), h.name.end(), name.begin(), [](char a, char b) {
            return std::tolower(static_cast<unsigned char>(a)) ==
                   std::tolower(static_cast<unsigned char>(b));
          })) {
        return h.value;
      }
    }
    return std::nullopt;
  }
};

class Transport {
 public:
  virtual ~Transport() = default;
  // Sends `request` and returns the server's response, whatever its status. An error (with an
  // errors::TransportError kind) means that no complete response arrived: connection, TLS,
  // time-out.
  [[nodiscard]] virtual Result<Response> Send(const context::Context& ctx,
                                              const Request& request) = 0;
};

}  // namespace http

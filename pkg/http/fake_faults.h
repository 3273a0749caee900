// The faults that tests play on calls, named once for the in-memory fakes of both clients and
// for the test transports that make the real clients meet them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "pkg/errors/error.h"
#include "pkg/http/curl_parts.h"
#include "pkg/http/transport.h"

namespace http {

// What every attempt of one call meets, so that the client gives up on it.
enum class Fault {
  kRefused,    // the service answers with a refusal of its own (a 4xx); nothing is done
  kTransient,  // a retryable answer (throttling, a 5xx) until the client's retries run out
  kDropped,    // the connection drops after the request left: the answer is lost
  kNotSent,    // the connection is refused: the request never leaves
  kTimeout,    // no answer within the call's time limit
  kCancelled,  // the caller's context is cancelled (an interrupt) while the answer is awaited
};
inline constexpr Fault kFaults[] = {Fault::kRefused, Fault::kTransient, Fault::kDropped,
                                    Fault::kNotSent, Fault::kTimeout,   Fault::kCancelled};

// Whether a failed call's change is made all the same.
enum class Effect {
  kNone,
  kApplied,      // made before the failure is returned (a write whose answer was lost)
  kAppliedLate,  // held back, made after the failure was returned and before the next call
};

// The reason the fakes give a kCancelled fault when the caller's context names none.
inline constexpr const char* kInterrupted = "interrupted by SIGINT";

[[nodiscard]] inline std::string_view FaultName(Fault fault) {
  switch (fault) {
    case Fault::kRefused:
      return "refused";
    case Fault::kTransient:
      return "transient";
    case Fault::kDropped:
      return "dropped";
    case Fault::kNotSent:
      return "not sent";
    case Fault::kTimeout:
      return "timeout";
    case Fault::kCancelled:
      return "cancelled";
  }
  return "?";
}

// The failure CurlTransport returns for one attempt of `request` that meets `fault`, with its
// text ("POST https://host:443/path: Recv failure: Connection reset by peer"), reason and
// `sent` flag; kCancelled names `cancelReason`. nullopt for kRefused and kTransient, which are
// answers, not transport failures.
[[nodiscard]] inline std::optional<errors::Error> AttemptFailure(
    Fault fault, const Request& request, const char* cancelReason = kInterrupted) {
  using Reason = errors::TransportError::Reason;
  const std::string url = RedactedUrl(request.url).value_or("<malformed URL>");
  const std::string where = request.method + " " + url + ": ";
  switch (fault) {
    case Fault::kRefused:
    case Fault::kTransient:
      return std::nullopt;
    case Fault::kDropped:
      return errors::Error(where + "Recv failure: Connection reset by peer",
                           errors::TransportError{Reason::kReceive, true});
    case Fault::kNotSent: {
      // A redacted URL names the port: "https://host:443/path".
      std::string place;
      if (const auto scheme = url.find("://"); scheme != std::string::npos) {
        const auto hostAt = scheme + 3;
        const auto portAt = url.find(':', hostAt);
        place = " to " + url.substr(hostAt, portAt - hostAt) + " port " +
                url.substr(portAt + 1, url.find('/', hostAt) - portAt - 1);
      }
      return errors::Error(where + "Failed to connect" + place + " after 0 ms: Connection refused",
                           errors::TransportError{Reason::kConnect, false});
    }
    case Fault::kTimeout: {
      const long long ms = request.timeout.count() > 0 ? request.timeout.count() : 60000;
      return errors::Error(where + "Operation timed out after " + std::to_string(ms) +
                               " milliseconds with 0 bytes received",
                           errors::TransportError{Reason::kTimeout, true});
    }
    case Fault::kCancelled:
      return errors::Error(where + (cancelReason != nullptr ? cancelReason : kInterrupted),
                           errors::TransportError{Reason::kCancelled, true});
  }
  return std::nullopt;
}

// What CurlTransport returns for `request` on a context that `reason` cancelled before it
// was sent: kCancelled, not sent.
[[nodiscard]] inline errors::Error CancelledBeforeSending(const Request& request,
                                                          const char* reason) {
  return errors::Error(request.method + " " + RedactedUrl(request.url).value_or("<malformed URL>") +
                           ": " + (reason != nullptr ? reason : kInterrupted),
                       errors::TransportError{errors::TransportError::Reason::kCancelled, false});
}

}  // namespace http

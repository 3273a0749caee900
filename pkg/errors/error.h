// Error values returned beside results: a message, an optional cause and an optional kind.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <type_traits>
#include <variant>

namespace errors {

// An AWS service answered with an error. `code` is the AWS error code
// ("ResourceNotFoundException").
struct AwsServiceError {
  std::string code;
  std::string message;
  int64_t httpStatus = 0;
  std::string requestId;
};

// Snowflake answered with an error (login or statement).
struct SnowflakeError {
  std::string code;
  std::string sqlState;
  std::string queryId;
  std::string message;
};

// No complete response arrived from a peer. Texts of such errors never hold request bodies,
// credentials or authorisation headers.
struct TransportError {
  // kCancelled: the caller's context was cancelled (an operator's interrupt) before an answer.
  // kProxy: the proxy refused the tunnel (its CONNECT answer was a 4xx): final, as the proxy's
  // rules or its missing credentials do not change between attempts.
  enum class Reason { kConnect, kTls, kTimeout, kSend, kReceive, kCancelled, kProxy, kOther };
  Reason reason = Reason::kOther;
  // False only when the request certainly never left this process (nothing of it was written
  // to a connection), so the peer cannot have acted on it. Only this one attempt is meant.
  bool sent = true;
};

// A write ended without its answer. kNotSent: it did nothing, as it never left this process or
// as the store read back shows.
// kUnknown: it may have been carried out (its answer was lost to an interrupt, a time limit or
// a dropped connection, or an abort came too late to tell); read the store back before deciding.
// A client sets it on the outermost error of the call, so As<Unanswered> finds the call's own.
struct Unanswered {
  enum class Outcome { kNotSent, kUnknown };
  Outcome outcome = Outcome::kUnknown;
};

// The rotation kinds: each holds one text, `err`, and prints exactly that text.
struct BaseError {
  std::string err;
};
struct RootSessionFailure : BaseError {};
struct PrimaryKVError : BaseError {};
struct CompleteKVError : BaseError {};
// Another run wrote the secret after this one read or wrote it: this run must leave both
// stores to that one, and revert nothing.
struct SecretSuperseded : BaseError {};

using Kind = std::variant<std::monostate, AwsServiceError, SnowflakeError, TransportError,
                          Unanswered, RootSessionFailure, PrimaryKVError, CompleteKVError,
                          SecretSuperseded>;

class Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}
  Error(std::string message, Kind kind) : message_(std::move(message)), kind_(std::move(kind)) {}

  // The whole text: this error's own message, then ": " and the cause's text, if any (only a
  // blank after a message that ends in a colon).
  [[nodiscard]] std::string String() const;
  // This error's own message, without its cause.
  [[nodiscard]] const std::string& Message() const { return message_; }
  [[nodiscard]] const Error* Cause() const { return cause_.get(); }
  [[nodiscard]] const Kind& GetKind() const { return kind_; }

 private:
  friend Error Wrap(Error cause, std::string context);
  friend Error Wrap(Error cause, std::string context, Kind kind);

  std::string message_;
  std::shared_ptr<const Error> cause_;
  Kind kind_;
};

// An error with `context` as its own message and `cause` reachable behind it.
[[nodiscard]] Error Wrap(Error cause, std::string context);
// The same, with a kind of its own on the wrapping error; kinds further in stay reachable.
[[nodiscard]] Error Wrap(Error cause, std::string context, Kind kind);

// The rotation kinds, printing exactly `text`.
[[nodiscard]] Error NewRootSessionFailure(std::string text);
[[nodiscard]] Error NewPrimaryKVError(std::string text);
[[nodiscard]] Error NewCompleteKVError(std::string text);

// The first error of kind K in the chain, from the outside in; nullptr if none.
template <typename K>
[[nodiscard]] const K* As(const Error& e) {
  for (const Error* cur = &e; cur != nullptr; cur = cur->Cause()) {
    if (const K* k = std::get_if<K>(&cur->GetKind())) return k;
  }
  return nullptr;
}

template <typename K>
[[nodiscard]] bool Is(const Error& e) {
  return As<K>(e) != nullptr;
}

// Whether `e` says its write never left (kNotSent) or may have been carried out (kUnknown).
[[nodiscard]] inline bool NotSent(const Error& e) {
  const auto* u = As<Unanswered>(e);
  return u != nullptr && u->outcome == Unanswered::Outcome::kNotSent;
}
[[nodiscard]] inline bool OutcomeUnknown(const Error& e) {
  const auto* u = As<Unanswered>(e);
  return u != nullptr && u->outcome == Unanswered::Outcome::kUnknown;
}

}  // namespace errors

template <typename T>
using Result = std::expected<T, errors::Error>;

// The plain "return the error" form, for code that propagates unchanged.
[[nodiscard]] inline std::unexpected<errors::Error> Fail(errors::Error e) {
  return std::unexpected<errors::Error>(std::move(e));
}

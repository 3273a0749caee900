// GoogleTest matchers for Result, Written and Error: IsOk(), HasKind<K>(), PrintsAs(text),
// HasOutcome(outcome).
#pragma once

#include <gmock/gmock.h>

#include <ostream>

#include "pkg/errors/error.h"
#include "pkg/errors/outcome.h"

namespace errors {

inline void PrintTo(const Error& e, std::ostream* os) { *os << "Error(\"" << e.String() << "\")"; }

namespace internal {
template <typename T>
const Error* ErrorOf(const Result<T>& r) {
  return r.has_value() ? nullptr : &r.error();
}
inline const Error* ErrorOf(const Error& e) { return &e; }
inline const Error* ErrorOf(const Written& w) { return w.error ? &*w.error : nullptr; }
}  // namespace internal

MATCHER(IsOk, "is ok") {
  const Error* e = internal::ErrorOf(arg);
  if (e == nullptr) return true;
  *result_listener << "error: " << e->String();
  return false;
}

// Matches a Written settled as `outcome`.
MATCHER_P(HasOutcome, outcome, "settled as " + std::string(OutcomeName(outcome))) {
  *result_listener << "settled as " << OutcomeName(arg.outcome);
  return arg.outcome == outcome;
}

// Matches an Error, or a failed Result, whose chain holds kind K.
template <typename K>
auto HasKind() {
  return ::testing::Truly([](const auto& arg) {
    const Error* e = internal::ErrorOf(arg);
    return e != nullptr && Is<K>(*e);
  });
}

// Matches an Error, or a failed Result, that prints exactly `text`.
MATCHER_P(PrintsAs, text, "prints as \"" + std::string(text) + "\"") {
  const Error* e = internal::ErrorOf(arg);
  if (e == nullptr) {
    *result_listener << "is ok";
    return false;
  }
  *result_listener << "prints as \"" << e->String() << "\"";
  return e->String() == text;
}

}  // namespace errors

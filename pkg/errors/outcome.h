// What a write did to its store, settled before anyone reports on it: a write whose answer never
// came is read back, and the reading, not the kinds of its error, says what the store holds.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "pkg/errors/error.h"

namespace errors {

enum class Outcome {
  kApplied,      // the store holds what the write sent (its answer came, or a read-back found it)
  kNotApplied,   // the store is as before the write (refused, never sent, or read back)
  kUnknown,      // neither could be told: the read-back failed too; `check` says what to look at
  kLeftToOther,  // another run wrote the store after this one: that run answers for it now
};

// "applied", "not applied", "unknown", "left to another run".
[[nodiscard]] std::string_view OutcomeName(Outcome outcome);

// A write's settled outcome beside its error (none when it succeeded). A write that failed may
// still have been applied: an error with kApplied says the store changed all the same (a lost
// answer found by reading back, a read after the write that failed).
struct Written {
  Outcome outcome = Outcome::kNotApplied;
  std::optional<Error> error;
  // With kUnknown: what an operator checks to learn it ("SHOW ACCOUNTS LIKE 'acme'").
  std::string check;

  [[nodiscard]] bool ok() const { return !error.has_value(); }
  [[nodiscard]] bool applied() const { return outcome == Outcome::kApplied; }

  [[nodiscard]] static Written Applied() { return {Outcome::kApplied, std::nullopt, {}}; }
  [[nodiscard]] static Written Failed(Outcome outcome, Error error, std::string check = {}) {
    return {outcome, std::move(error), std::move(check)};
  }
};

}  // namespace errors

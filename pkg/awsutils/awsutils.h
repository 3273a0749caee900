// Small helpers over AWS errors and names that the tools share.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/error.h"

namespace awsutils {

// Whether `err`, or an error it wraps, is an AWS service error whose code equals one of
// `codes` exactly (case-sensitive). False for no error, for an error that carries no AWS code,
// and for an empty list.
[[nodiscard]] bool IsAnyError(const errors::Error* err, const std::vector<std::string>& codes);
[[nodiscard]] inline bool IsAnyError(const errors::Error& err,
                                     const std::vector<std::string>& codes) {
  return IsAnyError(&err, codes);
}

// An Amazon Resource Name: arn:<Partition>:<Service>:<Region>:<AccountID>:<Resource>.
struct Arn {
  std::string Partition;
  std::string Service;
  std::string Region;
  std::string AccountID;
  std::string Resource;  // the rest of the text; may hold further colons and slashes
};

// Splits `text` at its first five colons. Fails with "arn: invalid prefix" when it does not
// begin with "arn:", and with "arn: not enough sections" when it has fewer than five colons.
[[nodiscard]] Result<Arn> ParseArn(std::string_view text);

}  // namespace awsutils

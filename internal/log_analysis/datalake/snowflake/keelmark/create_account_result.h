// The one-row JSON text that CREATE ACCOUNT answers with.
#pragma once

#include <string>
#include <string_view>

#include "pkg/errors/error.h"

namespace keelmark {

struct createAccountResult {
  std::string AccountLocator;
  std::string AccountLocatorURL;
  std::string AccountName;
  std::string URL;
  std::string Edition;
  std::string RegionGroup;
  std::string Cloud;
  std::string Region;
};

// Parses one JSON value. Keys match the record's JSON keys without regard to ASCII case (the
// later of two wins); other keys are skipped; null leaves every field empty; a known key with a
// value that is not a string or null, a value that is not an object, or anything but white
// space after the value is an error.
[[nodiscard]] Result<createAccountResult> parseCreateAccountResult(std::string_view text);

}  // namespace keelmark

// The JSON row that CREATE ACCOUNT answers with: a parsed row written out as Go would write it
// reads back the same.
#include "internal/log_analysis/datalake/snowflake/keelmark/create_account_result.h"
#include "pkg/jsontext/jsontext.h"
#include "tests/fuzz/fuzz_parts.h"

namespace {

jsontext::Members Members(const keelmark::createAccountResult& r) {
  return {{"accountLocator", r.AccountLocator},
          {"accountLocatorURL", r.AccountLocatorURL},
          {"accountName", r.AccountName},
          {"url", r.URL},
          {"edition", r.Edition},
          {"regionGroup", r.RegionGroup},
          {"cloud", r.Cloud},
          {"region", r.Region}};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto parsed = keelmark::parseCreateAccountResult(fuzz::AsText(data, size));
  if (!parsed) return 0;
  const std::string written = jsontext::Compact(Members(*parsed));
  const auto again = keelmark::parseCreateAccountResult(written);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(jsontext::Compact(Members(*again)) == written);
  return 0;
}

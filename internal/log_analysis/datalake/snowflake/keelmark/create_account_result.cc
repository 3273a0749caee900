/*
 * Turns the JSON text into a createAccountResult in two stages: the whole text is parsed first,
 * then each top-level key is matched against a table that points at the record's fields. Parser
 * exceptions become error results, and a failure at either stage returns no partly filled record.
 */
#include "internal/log_analysis/datalake/snowflake/keelmark/create_account_result.h"

#include <array>
#include <nlohmann/json.hpp>
#include <utility>

namespace keelmark {
namespace {

// Folds only A to Z; other bytes must match exactly, whatever the locale.
bool equalFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

Result<createAccountResult> parseCreateAccountResult(std::string_view text) {
  // Document order matters: of two keys that differ only in case, the later one wins.
  nlohmann::ordered_json doc;
  try {
    doc = nlohmann::ordered_json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return Fail(errors::Error(e.what()));
  }
  createAccountResult out;
  if (doc.is_null()) return out;
  if (!doc.is_object()) {
    return Fail(errors::Error("json: cannot unmarshal " + std::string(doc.type_name()) +
                              " into a createAccountResult object"));
  }
  // The pointers lead into `out`, so storing through them fills the record that is returned.
  const std::array<std::pair<std::string_view, std::string*>, 8> fields = {{
      {"accountLocator", &out.AccountLocator},
      {"accountLocatorURL", &out.AccountLocatorURL},
      {"accountName", &out.AccountName},
      {"url", &out.URL},
      {"edition", &out.Edition},
      {"regionGroup", &out.RegionGroup},
      {"cloud", &out.Cloud},
      {"region", &out.Region},
  }};
  for (const auto& [key, value] : doc.items()) {
    for (const auto& [name, field] : fields) {
      if (!equalFoldAscii(key, name)) continue;
      // A null leaves the field alone instead of clearing it: after "url":"kept", a later
      // "URL":null still gives "kept". The break ends only the search for this key's name.
      if (value.is_null()) break;
      if (!value.is_string()) {
        return Fail(errors::Error("json: cannot unmarshal " + std::string(value.type_name()) +
                                  " into field " + std::string(name) + " of type string"));
      }
      *field = value.get<std::string>();
      break;
    }
  }
  return out;
}

}  // namespace keelmark

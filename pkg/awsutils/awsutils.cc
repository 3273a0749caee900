/*
 * Matches service error codes against a list and cuts resource names into fields. Both work on
 * plain values and keep no state between calls.
 */
#include "pkg/awsutils/awsutils.h"

#include <algorithm>

namespace awsutils {

bool IsAnyError(const errors::Error* err, const std::vector<std::string>& codes) {
  if (err == nullptr) return false;
  const auto* service = errors::As<errors::AwsServiceError>(*err);
  if (service == nullptr) return false;
  return std::find(codes.begin(), codes.end(), service->code) != codes.end();
}

Result<Arn> ParseArn(std::string_view text) {
  constexpr std::string_view kPrefix = "arn:";
  if (!text.starts_with(kPrefix)) return Fail(errors::Error("arn: invalid prefix"));
  // The first section is the "arn" prefix itself, found again here and then not copied.
  // "arn:aws:iam::1:user/A" fills the five with "arn", "aws", "iam", "" and "1", and start is left
  // at "user/A".
  std::string_view sections[5];
  size_t start = 0;
  for (auto& section : sections) {
    const size_t colon = text.find(':', start);
    if (colon == std::string_view::npos) return Fail(errors::Error("arn: not enough sections"));
    section = text.substr(start, colon - start);
    start = colon + 1;
  }
  return Arn{
      .Partition = std::string(sections[1]),
      .Service = std::string(sections[2]),
      .Region = std::string(sections[3]),
      .AccountID = std::string(sections[4]),
      .Resource = std::string(text.substr(start)),
  };
}

}  // namespace awsutils

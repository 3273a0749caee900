// The ARN parser: a parsed ARN joins back to the text it came from.
#include "pkg/awsutils/awsutils.h"
#include "tests/fuzz/fuzz_parts.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::AsText(data, size);
  const auto arn = awsutils::ParseArn(text);
  if (arn) {
    FUZZ_CHECK("arn:" + arn->Partition + ":" + arn->Service + ":" + arn->Region + ":" +
                   arn->AccountID + ":" + arn->Resource ==
               text);
  } else {
    // The message is ours alone: the text may be a mistyped secret.
    const std::string message = arn.error().String();
    FUZZ_CHECK(message == "arn: invalid prefix" || message == "arn: not enough sections");
  }
  return 0;
}

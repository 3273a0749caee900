// Which of Snowflake's answers the client reads as a refused credential or a call for a new login.
#include "pkg/sfclient/wire.h"

#include <gtest/gtest.h>

namespace sfclient {
namespace {

errors::Error Refused(const char* code) {
  return NewSnowflakeError({.code = code, .sqlState = "08001", .message = "refused"});
}

// Only codes whose meaning the service's answers confirm count: a network policy (390422, also
// in one driver's fixture for an unknown user) or a code of no confirmed meaning says nothing
// about a key, and reading it as a refusal would replace working keys.
TEST(WireTest, CredentialRefusalsAreTheConfirmedCodesOnly) {
  for (const char* code : {"390100", "390144", "394300", "394301", "394302", "394303", "394304",
                           "394305", "394306", "394307"}) {
    SCOPED_TRACE(code);
    EXPECT_TRUE(IsCredentialRefusal(errors::Wrap(Refused(code), "cannot log in")));
  }
  for (const char* code : {"390422", "390432", "390101", "390102", "390401", "394308", "390189",
                           "000606", ""}) {
    SCOPED_TRACE(code);
    EXPECT_FALSE(IsCredentialRefusal(Refused(code)));
  }
  EXPECT_FALSE(IsCredentialRefusal(errors::Error("390100 in a text is no code")));
}

TEST(WireTest, RenewalRefusalsThatCallForANewLogin) {
  for (const char* code : {"390110", "390112", "390113", "390114", "390115", "390400"}) {
    EXPECT_TRUE(IsLogInAgainCode(code)) << code;
  }
  for (const char* code : {"390104", "390111", "390100", ""}) {
    EXPECT_FALSE(IsLogInAgainCode(code)) << code;
  }
}

}  // namespace
}  // namespace sfclient

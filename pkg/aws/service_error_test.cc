/*
 * Checks how service errors are printed and how their code, message and request id are taken from
 * HTTP answers. The first two tests build errors directly and compare the text, including the
 * region that InRegion adds. The JSON test sends a table of answers through JsonServiceError and
 * compares the fields of the resulting kind. The last test feeds QueryServiceError two XML layouts
 * and a body that isn't XML.
 */
#include "pkg/aws/service_error.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/errors/matchers.h"

namespace aws {
namespace {

using errors::PrintsAs;

TEST(ServiceErrorTest, PrintsCodeMessageStatusAndRequestId) {
  EXPECT_THAT(
      ServiceError("ResourceNotFoundException", "Secrets Manager can't find the specified secret.",
                   400, "r-1"),
      PrintsAs("ResourceNotFoundException: Secrets Manager can't find the specified secret. "
               "(status code: 400, request id: r-1)"));
  // With no message the ": " goes too, and with no request id its part of the brackets is left
  // out.
  EXPECT_THAT(ServiceError("ThrottlingException", "", 400, ""),
              PrintsAs("ThrottlingException (status code: 400)"));
}

TEST(ServiceErrorTest, InRegionNamesTheRegionLastAndKeepsTheKind) {
  const auto named =
      InRegion(ServiceError("ResourceNotFoundException", "not here", 400, "r-1"), "eu-west-1");
  EXPECT_THAT(named, PrintsAs("ResourceNotFoundException: not here (status code: 400, request id: "
                              "r-1, region: eu-west-1)"));
  // An assertion rather than an expectation, as the next line dereferences the pointer. The kind
  // has to survive because InRegion builds a new error.
  ASSERT_NE(errors::As<errors::AwsServiceError>(named), nullptr);
  EXPECT_EQ(errors::As<errors::AwsServiceError>(named)->code, "ResourceNotFoundException");
  // No region known, or not a service's answer: unchanged.
  EXPECT_THAT(InRegion(ServiceError("ThrottlingException", "", 400, ""), ""),
              PrintsAs("ThrottlingException (status code: 400)"));
  // A plain error has no service kind, so no region is added even though one is given.
  EXPECT_THAT(InRegion(errors::Error("timed out"), "eu-west-1"), PrintsAs("timed out"));
}

TEST(ServiceErrorTest, JsonCodeDerivation) {
  // One answer (status, headers, body) and the code and message it should yield. An empty message
  // means that none was found and none was made up, which is the case when the answer does have a
  // code.
  struct Row {
    const char* name;
    int64_t status;
    std::vector<http::Header> headers;
    const char* body;
    const char* code;
    const char* message;
  } rows[] = {
      {"bare __type, capital Message",
       400,
       {},
       R"({"__type":"ResourceNotFoundException","Message":"Secrets Manager can't find the specified secret."})",
       "ResourceNotFoundException",
       "Secrets Manager can't find the specified secret."},
      {"namespace prefix, lower-case message",
       400,
       {},
       R"({"__type":"com.amazonaws.kms#NotFoundException","message":"Alias not found"})",
       "NotFoundException",
       "Alias not found"},
      {"URL suffix",
       400,
       {},
       R"({"__type":"ThrottlingException:http://internal.amazon.com/coral/"})",
       "ThrottlingException",
       ""},
      {"prefix and suffix",
       400,
       {},
       R"({"__type":"aws.protocoltests#FooError:http://x/y"})",
       "FooError",
       ""},
      {"code before __type",
       400,
       {},
       R"({"code":"AccessDeniedException","__type":"Other"})",
       "AccessDeniedException",
       ""},
      {"header first",
       400,
       {{"x-amzn-errortype", "UnrecognizedClientException:http://x"}},
       R"({"__type":"Other","message":"The security token included in the request is invalid."})",
       "UnrecognizedClientException",
       "The security token included in the request is invalid."},
      {"empty header ignored",
       400,
       {{"X-Amzn-ErrorType", ""}},
       R"({"__type":"Other"})",
       "Other",
       ""},
      {"proxy page", 503, {}, "<html>busy</html>", "503", "Service Unavailable"},
      {"empty body", 502, {}, "", "502", "Bad Gateway"},
      {"null members", 400, {}, R"({"__type":null,"message":null})", "400", "Bad Request"},
  };
  for (const auto& row : rows) {
    // Names the failing row in the output, since the rows share the checks below.
    SCOPED_TRACE(row.name);
    // The row is const, so its headers are copied before the request id is added. As each answer
    // carries that id, the table also shows that it is picked up whatever the body holds, even for
    // the proxy page and the empty body.
    auto headers = row.headers;
    headers.push_back({"x-amzn-RequestId", "req-7"});
    const errors::Error e = JsonServiceError(http::Response{row.status, headers, row.body});
    const auto* kind = errors::As<errors::AwsServiceError>(e);
    // Stops the whole test on a null kind, as the lines below dereference it.
    ASSERT_NE(kind, nullptr);
    EXPECT_EQ(kind->code, row.code);
    EXPECT_EQ(kind->message, row.message);
    // The status is kept as received, also in rows where the code comes from the header or the
    // body.
    EXPECT_EQ(kind->httpStatus, row.status);
    EXPECT_EQ(kind->requestId, "req-7");
  }
}

TEST(ServiceErrorTest, QueryErrors) {
  const char* body = R"(<ErrorResponse xmlns="https://sts.amazonaws.com/doc/2011-06-15/">
  <Error><Type>Sender</Type><Code>InvalidClientTokenId</Code>
    <Message>The security token included in the request is invalid.</Message></Error>
  <RequestId>8088f6eb-b7fb-11e2-8d25-4b9f3b52b80f</RequestId>
</ErrorResponse>)";
  // There are no headers here, so the request id has to come from the RequestId element in the
  // body.
  EXPECT_THAT(
      QueryServiceError(http::Response{403, {}, body}),
      PrintsAs("InvalidClientTokenId: The security token included in the request is invalid. "
               "(status code: 403, request id: 8088f6eb-b7fb-11e2-8d25-4b9f3b52b80f)"));
  // A different layout: Error sits one level deeper, inside Errors, and the id element is spelled
  // RequestID. Names are matched exactly, so Errors is not taken for Error.
  const char* wrapped =
      "<Response><Errors><Error><Code>Throttling</Code><Message>Rate exceeded</Message>"
      "</Error></Errors><RequestID>x</RequestID></Response>";
  const errors::Error e =
      QueryServiceError(http::Response{400, {{"x-amzn-RequestId", "h-1"}}, wrapped});
  EXPECT_EQ(errors::As<errors::AwsServiceError>(e)->code, "Throttling");
  // The header's id is used, and the body's "x" is not.
  EXPECT_EQ(errors::As<errors::AwsServiceError>(e)->requestId, "h-1");
  // Nothing can be read from this body, so the status becomes the code and its reason phrase the
  // message.
  EXPECT_THAT(QueryServiceError(http::Response{500, {}, "not xml"}),
              PrintsAs("500: Internal Server Error (status code: 500)"));
}

}  // namespace
}  // namespace aws

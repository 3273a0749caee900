// The error value of an operation that an AWS service refused.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/errors/error.h"
#include "pkg/http/transport.h"

namespace aws {

// An error of kind errors::AwsServiceError that prints as the AWS SDKs do:
// "ResourceNotFoundException: Secrets Manager can't find the specified secret. (status code:
// 400, request id: 0d6f...)"; without a message the code stands alone before the brackets. A
// region, when given, is named last in them (", region: us-west-2").
[[nodiscard]] errors::Error ServiceError(std::string code, std::string message, int64_t httpStatus,
                                         std::string requestId, std::string_view region = {});

// A service's refusal printed again with the region it was met in, as the same name can be
// found in one region and not in another. Other errors come back unchanged.
[[nodiscard]] errors::Error InRegion(errors::Error failure, std::string_view region);

// The error that a JSON 1.1 service's non-2xx answer stands for: the code from the
// X-Amzn-ErrorType header, else the body's "code", else its "__type", with any "namespace#"
// prefix and ":suffix" removed; the message from "message" or "Message". An answer without a
// code (a proxy's 502 page) gets the status as its code and the reason phrase as its message.
[[nodiscard]] errors::Error JsonServiceError(const http::Response& response);

// The same for the Query protocol (STS): <ErrorResponse><Error><Code>...<Message>...
[[nodiscard]] errors::Error QueryServiceError(const http::Response& response);

// Sanitises a raw error code: cut at the first ':', then keep what follows a '#'.
[[nodiscard]] std::string SanitizeErrorCode(std::string_view raw);

}  // namespace aws

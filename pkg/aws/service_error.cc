/*
 * Builds the error value for a call that an AWS service refused, from either a JSON or an XML
 * answer. JsonServiceError and QueryServiceError each dig out a code, message and request id, fall
 * back to the HTTP status when there is no code, and pass the parts to ServiceError. That function
 * makes both the printed text and the structured kind, and InRegion uses it again to print an
 * existing error with a region.
 */
#include "pkg/aws/service_error.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <pugixml.hpp>

namespace aws {
namespace {

// Stands in for a missing message. A status not listed still gives some text: 418 becomes "HTTP
// status 418".
std::string ReasonPhrase(int64_t status) {
  switch (status) {
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 408:
      return "Request Timeout";
    case 413:
      return "Request Entity Too Large";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "HTTP status " + std::to_string(status);
  }
}

std::string RequestIdOf(const http::Response& response) {
  // The first header wins whenever it is present; the second is read only in its absence.
  if (auto id = response.GetHeader("x-amzn-RequestId")) return *id;
  return response.GetHeader("x-amz-request-id").value_or("");
}

// The first element named `name` at or below `node`.
pugi::xml_node Find(pugi::xml_node node, const char* name) {
  // Compares as string_view because both sides are C strings, where == would compare pointers. No
  // match gives a null node, on which pugixml calls are harmless and child_value() is "".
  return node.find_node([name](pugi::xml_node n) { return std::string_view(n.name()) == name; });
}

}  // namespace

errors::Error ServiceError(std::string code, std::string message, int64_t httpStatus,
                           std::string requestId, std::string_view region) {
  // The text must be complete before code, message and requestId are moved into the kind below.
  // The region goes into the text only, not into the kind.
  std::string text = message.empty() ? code : code + ": " + message;
  text += fmt::format(" (status code: {}", httpStatus);
  if (!requestId.empty()) text += fmt::format(", request id: {}", requestId);
  if (!region.empty()) text += fmt::format(", region: {}", region);
  text += ")";
  return errors::Error(std::move(text), errors::AwsServiceError{std::move(code), std::move(message),
                                                                httpStatus, std::move(requestId)});
}

errors::Error InRegion(errors::Error failure, std::string_view region) {
  const auto* service = std::get_if<errors::AwsServiceError>(&failure.GetKind());
  // The error is rebuilt from the four fields of its kind, which would lose a cause, so a wrapped
  // error is returned untouched. Rebuilding also means that a second call replaces the region
  // instead of adding another.
  if (service == nullptr || failure.Cause() != nullptr) return failure;
  return ServiceError(service->code, service->message, service->httpStatus, service->requestId,
                      region);
}

std::string SanitizeErrorCode(std::string_view raw) {
  raw = raw.substr(0, raw.find(':'));
  if (const auto hash = raw.find('#'); hash != std::string_view::npos) raw.remove_prefix(hash + 1);
  return std::string(raw);
}

errors::Error JsonServiceError(const http::Response& response) {
  std::string code;
  std::string message;
  // With exceptions turned off, a body that isn't JSON gives a discarded value. It is not an
  // object, so text() returns "" for any key.
  const auto body = nlohmann::json::parse(response.body, nullptr, false);
  auto text = [&](const char* key) -> std::string {
    if (!body.is_object()) return {};
    auto it = body.find(key);
    return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  if (auto header = response.GetHeader("X-Amzn-ErrorType"); header && !header->empty()) {
    code = *header;
  } else if (code = text("code"); code.empty()) {
    code = text("__type");
  }
  code = SanitizeErrorCode(code);
  message = text("message");
  if (message.empty()) message = text("Message");
  // Tested after sanitising, so a code that was nothing but a suffix also falls back to the
  // status. A message found in the body is kept.
  if (code.empty()) {
    code = std::to_string(response.status);
    if (message.empty()) message = ReasonPhrase(response.status);
  }
  return ServiceError(std::move(code), std::move(message), response.status, RequestIdOf(response));
}

errors::Error QueryServiceError(const http::Response& response) {
  std::string code;
  std::string message;
  std::string requestId = RequestIdOf(response);
  pugi::xml_document doc;
  if (doc.load_buffer(response.body.data(), response.body.size())) {
    // Code and Message are looked up under the Error element, wherever it is nested, so elements
    // of the same name elsewhere don't interfere. If there is no Error, both come out empty.
    const pugi::xml_node error = Find(doc, "Error");
    code = SanitizeErrorCode(Find(error, "Code").child_value());
    message = Find(error, "Message").child_value();
    if (requestId.empty()) requestId = Find(doc, "RequestId").child_value();
  }
  if (code.empty()) {
    code = std::to_string(response.status);
    if (message.empty()) message = ReasonPhrase(response.status);
  }
  return ServiceError(std::move(code), std::move(message), response.status, std::move(requestId));
}

}  // namespace aws

// A Transport for unit tests: records every request and answers from a queue of planned
// replies, or from a handler when one is set.
#pragma once

#include <deque>
#include <functional>
#include <utility>

#include "pkg/http/transport.h"

namespace http {

class FakeTransport final : public Transport {
 public:
  using Handler = std::function<Result<Response>(const Request&)>;

  Result<Response> Send(const context::Context&, const Request& request) override {
    requests.push_back(request);
    if (slowNext > 0) {
      --slowNext;
      if (request.onSlow && request.slowAfter.count() > 0) request.onSlow();
    }
    if (handler) return handler(request);
    if (replies.empty()) {
      return Fail(errors::Error("fake transport: no reply planned for " + request.url,
                                errors::TransportError{errors::TransportError::Reason::kConnect}));
    }
    Result<Response> reply = std::move(replies.front());
    replies.pop_front();
    return reply;
  }

  void Reply(int64_t status, std::string body, std::vector<Header> headers = {}) {
    replies.push_back(Response{status, std::move(headers), std::move(body)});
  }
  void FailNext(errors::TransportError::Reason reason, std::string text = "connection refused") {
    replies.push_back(Fail(errors::Error(std::move(text), errors::TransportError{reason})));
  }

  // How many of the next requests wait past their slowAfter before their answer: each gets
  // its onSlow called first, as CurlTransport calls it.
  int slowNext = 0;
  std::vector<Request> requests;
  std::deque<Result<Response>> replies;
  Handler handler;
};

}  // namespace http

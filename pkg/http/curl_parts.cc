#include "pkg/http/curl_parts.h"

#include <algorithm>
#include <memory>

namespace http {
namespace {

std::string_view Trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n";
  const auto first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(kSpace);
  return s.substr(first, last - first + 1);
}

}  // namespace

std::optional<std::string> RedactedUrl(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), curl_url_cleanup);
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
    return std::nullopt;
  }
  auto part = [&](CURLUPart which, unsigned int flags) -> std::optional<std::string> {
    char* text = nullptr;
    if (curl_url_get(parsed.get(), which, &text, flags) != CURLUE_OK) return std::nullopt;
    std::string out(text);
    curl_free(text);
    return out;
  };
  const auto scheme = part(CURLUPART_SCHEME, 0);
  const auto host = part(CURLUPART_HOST, 0);
  const auto port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  const auto path = part(CURLUPART_PATH, 0);
  if (!scheme || !host || !port) return std::nullopt;
  return *scheme + "://" + *host + ":" + *port + path.value_or("/");
}

std::string ScrubCurlMessage(std::string message, std::string_view query) {
  if (!query.empty()) {
    for (auto at = message.find(query); at != std::string::npos; at = message.find(query, at + 3)) {
      message.replace(at, query.size(), "...");
    }
  }
  // Everything from the start of the word (or its "scheme://") up to an '@' is user
  // information: "http://user:secret@proxy:3128" becomes "http://***@proxy:3128".
  constexpr std::string_view kWordEnds = " \t'\"(<[,;";
  for (auto at = message.find('@'); at != std::string::npos; at = message.find('@', at + 1)) {
    const auto before = message.find_last_of(kWordEnds, at);
    std::size_t start = before == std::string::npos ? 0 : before + 1;
    const auto scheme = message.find("://", start);
    if (scheme != std::string::npos && scheme < at) start = scheme + 3;
    if (at == start) continue;
    message.replace(start, at - start, "***");
    at = start + 3;
  }
  return message;
}

errors::TransportError::Reason ReasonFor(CURLcode code, std::string_view message) {
  using Reason = errors::TransportError::Reason;
  if (code == CURLE_SSL_CONNECT_ERROR && message.find("Connection reset by peer") != message.npos) {
    return Reason::kConnect;
  }
  switch (code) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
      return Reason::kConnect;
    case CURLE_OPERATION_TIMEDOUT:
      return Reason::kTimeout;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
    case CURLE_USE_SSL_FAILED:
      return Reason::kTls;
    case CURLE_SEND_ERROR:
    case CURLE_SEND_FAIL_REWIND:
      return Reason::kSend;
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_BAD_CONTENT_ENCODING:
    case CURLE_HTTP3:
      return Reason::kReceive;
    default:
      return Reason::kOther;
  }
}

std::optional<std::chrono::milliseconds> ExchangeLimit(
    const std::optional<context::Context::Clock::time_point>& deadline,
    context::Context::Clock::time_point now, std::chrono::milliseconds requested,
    std::chrono::milliseconds fallback) {
  using std::chrono::milliseconds;
  milliseconds limit = requested > milliseconds::zero() ? requested : fallback;
  if (deadline) {
    const auto left = *deadline - now;
    if (left <= context::Context::Clock::duration::zero()) return std::nullopt;
    limit = std::min(limit, std::chrono::ceil<milliseconds>(left));
  }
  return std::max(limit, milliseconds(1));
}

void HeaderCollector::AddLine(std::string_view line) {
  if (line.starts_with("HTTP/")) {
    headers_.clear();
    return;
  }
  if ((line.starts_with(' ') || line.starts_with('\t')) && !headers_.empty()) {
    const auto more = Trim(line);
    if (!more.empty()) {
      std::string& value = headers_.back().value;
      if (!value.empty()) value += ' ';
      value += more;
    }
    return;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return;  // the blank end line, or junk
  headers_.push_back(
      Header{std::string(line.substr(0, colon)), std::string(Trim(line.substr(colon + 1)))});
}

int GateSend(void* data, char*, char*, int, int) noexcept {
  auto* gate = static_cast<SendGate*>(data);
  if (gate->ctx->Cancelled()) {
    gate->cancelled = true;
    return CURL_PREREQFUNC_ABORT;
  }
  return ++gate->sends > 1 ? CURL_PREREQFUNC_ABORT : CURL_PREREQFUNC_OK;
}

}  // namespace http

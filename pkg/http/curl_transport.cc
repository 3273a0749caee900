#include "pkg/http/curl_transport.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <new>
#include <optional>
#include <utility>

#include "pkg/http/curl_parts.h"

namespace http {
namespace {

using Reason = errors::TransportError::Reason;

struct SlistFree {
  // Header lines may hold tokens; wipe them before the memory goes back.
  void operator()(curl_slist* list) const {
    for (curl_slist* node = list; node != nullptr; node = node->next) {
      explicit_bzero(node->data, std::strlen(node->data));
    }
    curl_slist_free_all(list);
  }
};
using Slist = std::unique_ptr<curl_slist, SlistFree>;

// libcurl calls these from C: nothing may be thrown through them. Returning a short count
// makes libcurl abort the transfer with a write error.
size_t WriteBody(char* data, size_t size, size_t count, void* user) noexcept {
  try {
    static_cast<std::string*>(user)->append(data, size * count);
  } catch (const std::bad_alloc&) {
    return 0;
  }
  return size * count;
}

size_t CollectHeader(char* data, size_t size, size_t count, void* user) noexcept {
  try {
    static_cast<HeaderCollector*>(user)->AddLine(std::string_view(data, size * count));
  } catch (const std::bad_alloc&) {
    return 0;
  }
  return size * count;
}

bool SameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

bool HasHeader(const std::vector<Header>& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const Header& h) { return SameName(h.name, name); });
}

// A token as HTTP defines it, for methods and header names: no separators, spaces or controls.
bool IsToken(std::string_view s) {
  constexpr std::string_view kSeparators = "()<>@,;:\\\"/[]?={} \t";
  return !s.empty() && std::all_of(s.begin(), s.end(), [&](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u > 32 && u < 127 && kSeparators.find(c) == std::string_view::npos;
  });
}

// A line break in a header value would let the value add headers of its own.
bool IsSafeValue(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

std::string_view QueryOf(std::string_view url) {
  const auto mark = url.find('?');
  if (mark == std::string_view::npos) return {};
  const auto hash = url.find('#', mark);
  return url.substr(mark + 1,
                    hash == std::string_view::npos ? std::string_view::npos : hash - mark - 1);
}

}  // namespace

// The easy handle carries the request's options; the multi handle runs it and keeps the
// connections between requests. Running through the multi handle lets a wait on the network
// also watch the context's wake descriptor, so that an interrupt ends the exchange at once.
struct CurlTransport::Handle {
  Handle(CURL* e, CURLM* m) : easy(e), multi(m) {}
  ~Handle() {
    curl_easy_cleanup(easy);
    curl_multi_cleanup(multi);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  CURL* easy;
  CURLM* multi;
};

namespace {

// How a transfer ended: libcurl's result, the context's cancellation, or a failure of the multi
// interface itself (`what` names the call and libcurl's text for it).
struct Performed {
  enum class End { kDone, kCancelled, kMultiFailed };
  End end = End::kDone;
  CURLcode code = CURLE_OK;
  std::string what;
};

Performed MultiFailed(const char* call, CURLMcode code) {
  return {Performed::End::kMultiFailed, CURLE_OK,
          std::string(call) + " failed: " + curl_multi_strerror(code)};
}

// Runs the transfer on `easy` to its end, or until `ctx` is cancelled. Calls the request's
// onSlow once when the transfer is still running after its slowAfter.
Performed Perform(CURL* easy, CURLM* multi, const context::Context& ctx, const Request& request) {
  if (const CURLMcode mc = curl_multi_add_handle(multi, easy); mc != CURLM_OK) {
    return MultiFailed("curl_multi_add_handle", mc);
  }
  // Taking the handle out mid-transfer closes its connection; a finished one is kept.
  struct RemoveAfter {
    CURLM* multi;
    CURL* easy;
    ~RemoveAfter() { curl_multi_remove_handle(multi, easy); }
  } removeAfter{multi, easy};

  curl_waitfd wake{ctx.WakeFd(), CURL_WAIT_POLLIN, 0};
  const unsigned extra = wake.fd >= 0 ? 1 : 0;
  const bool watchSlow = request.onSlow && request.slowAfter.count() > 0;
  const auto slowAt = std::chrono::steady_clock::now() + request.slowAfter;
  bool toldSlow = false;
  for (;;) {
    int running = 0;
    // After a wake this reads whatever arrived with the interrupt: a reply that is complete is
    // used, not thrown away.
    if (const CURLMcode mc = curl_multi_perform(multi, &running); mc != CURLM_OK) {
      return MultiFailed("curl_multi_perform", mc);
    }
    if (running == 0) break;
    if (ctx.Cancelled()) return {Performed::End::kCancelled};
    // The poll below wakes at least once a second, so this is told within a second.
    if (watchSlow && !toldSlow && std::chrono::steady_clock::now() >= slowAt) {
      toldSlow = true;
      request.onSlow();
    }
    // libcurl's own time-outs end the wait too, so the second is only an upper bound.
    if (const CURLMcode mc =
            curl_multi_poll(multi, extra != 0 ? &wake : nullptr, extra, 1000, nullptr);
        mc != CURLM_OK) {
      return MultiFailed("curl_multi_poll", mc);
    }
  }
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
    if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) {
      return {Performed::End::kDone, msg->data.result};
    }
  }
  // Not reached: a finished transfer always leaves its message.
  return {Performed::End::kMultiFailed, CURLE_OK, "curl_multi_info_read found no result"};
}

}  // namespace

CurlTransport::CurlTransport(std::unique_ptr<Handle> handle, CurlOptions options)
    : handle_(std::move(handle)), options_(std::move(options)) {}
CurlTransport::CurlTransport(CurlTransport&&) noexcept = default;
CurlTransport& CurlTransport::operator=(CurlTransport&&) noexcept = default;
CurlTransport::~CurlTransport() = default;

Result<CurlTransport> CurlTransport::New(CurlOptions options) {
  // Once per process, before any handle; thread-safe through the static's initialisation.
  static const CURLcode kGlobalInit = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (kGlobalInit != CURLE_OK) {
    return Fail(errors::Error(std::string("cannot initialise libcurl: ") +
                              curl_easy_strerror(kGlobalInit)));
  }
  if (options.connectTimeout <= std::chrono::milliseconds::zero() ||
      options.timeout <= std::chrono::milliseconds::zero()) {
    return Fail(errors::Error("HTTP time-outs must be positive"));
  }
  if (!options.caFile.empty() && !std::ifstream(options.caFile).is_open()) {
    return Fail(errors::Error("cannot read CA bundle " + options.caFile));
  }
  CURL* easy = curl_easy_init();
  if (easy == nullptr) return Fail(errors::Error("cannot create a libcurl handle"));
  CURLM* multi = curl_multi_init();
  if (multi == nullptr) {
    curl_easy_cleanup(easy);
    return Fail(errors::Error("cannot create a libcurl handle"));
  }
  return CurlTransport(std::make_unique<Handle>(easy, multi), std::move(options));
}

Result<Response> CurlTransport::Send(const context::Context& ctx, const Request& request) {
  // The URL's own text may hold anything; a malformed one is not shown.
  const auto shownUrl = RedactedUrl(request.url);
  const std::string where = request.method + " " + shownUrl.value_or("<malformed URL>");
  // `sent`: whether the request may have left (see errors::TransportError).
  auto fail = [&](Reason reason, std::string_view what, bool sent = false) -> Result<Response> {
    return Fail(
        errors::Error(where + ": " + std::string(what), errors::TransportError{reason, sent}));
  };
  if (!shownUrl) return fail(Reason::kOther, "not an absolute http or https URL");
  if (ctx.Cancelled()) return fail(Reason::kCancelled, ctx.CancelReason());

  const auto limit = ExchangeLimit(ctx.Deadline(), context::Context::Clock::now(), request.timeout,
                                   options_.timeout);
  if (!limit) return fail(Reason::kTimeout, "context deadline exceeded before sending");

  if (!IsToken(request.method)) return fail(Reason::kOther, "invalid method");
  Slist headers;
  auto addHeader = [&](const std::string& line) {
    curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
    if (grown == nullptr) return false;
    (void)headers.release();
    headers.reset(grown);
    return true;
  };
  for (const Header& h : request.headers) {
    if (!IsToken(h.name) || !IsSafeValue(h.value)) {
      return fail(Reason::kOther,
                  "header " + (IsToken(h.name) ? h.name : "name") + " is not valid in HTTP");
    }
    // "Name;" is libcurl's way of sending a header with an empty value.
    if (!addHeader(h.value.empty() ? h.name + ";" : h.name + ": " + h.value)) {
      return fail(Reason::kOther, "out of memory");
    }
  }
  const bool hasBody = !request.body.empty() || request.method == "POST" ||
                       request.method == "PUT" || request.method == "PATCH";
  // libcurl would add "Expect: 100-continue" to large bodies (a wasted round trip) and a
  // form Content-Type to bodies whose caller named none.
  if (!HasHeader(request.headers, "Expect") && !addHeader("Expect:")) {
    return fail(Reason::kOther, "out of memory");
  }
  if (hasBody && !HasHeader(request.headers, "Content-Type") && !addHeader("Content-Type:")) {
    return fail(Reason::kOther, "out of memory");
  }

  std::string body;
  HeaderCollector collector;
  SendGate gate{&ctx};
  char message[CURL_ERROR_SIZE] = {};
  CURL* easy = handle_->easy;
  // Options start from libcurl's defaults for every request; the connection cache stays.
  // Resetting afterwards, too, before the locals above go, leaves no pointer to them behind.
  curl_easy_reset(easy);
  struct ResetAfter {
    CURL* easy;
    ~ResetAfter() { curl_easy_reset(easy); }
  } resetAfter{easy};

  CURLcode rc = CURLE_OK;
  auto set = [&](CURLoption option, auto value) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(easy, option, value);
  };
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_ERRORBUFFER, message);
  set(CURLOPT_URL, request.url.c_str());
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  set(CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
  set(CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
  if (!options_.caFile.empty()) set(CURLOPT_CAINFO, options_.caFile.c_str());
  set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connectTimeout.count()));
  set(CURLOPT_TIMEOUT_MS, static_cast<long>(limit->count()));
  if (!options_.userAgent.empty()) set(CURLOPT_USERAGENT, options_.userAgent.c_str());
  set(CURLOPT_HTTPHEADER, headers.get());
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  set(CURLOPT_WRITEFUNCTION, &WriteBody);
  set(CURLOPT_WRITEDATA, static_cast<void*>(&body));
  set(CURLOPT_HEADERFUNCTION, &CollectHeader);
  set(CURLOPT_HEADERDATA, static_cast<void*>(&collector));
  set(CURLOPT_PREREQFUNCTION, &GateSend);
  set(CURLOPT_PREREQDATA, static_cast<void*>(&gate));
  if (request.method == "HEAD") {
    set(CURLOPT_NOBODY, 1L);
  } else if (hasBody) {
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    set(CURLOPT_POSTFIELDS, request.body.data());
    if (request.method != "POST") set(CURLOPT_CUSTOMREQUEST, request.method.c_str());
  } else {
    set(CURLOPT_HTTPGET, 1L);
    if (request.method != "GET") set(CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (rc != CURLE_OK) return fail(ReasonFor(rc), curl_easy_strerror(rc));

  const Performed performed = Perform(easy, handle_->multi, ctx, request);
  const bool sent = gate.sends > 0;
  if (performed.end == Performed::End::kCancelled || gate.cancelled) {
    return fail(Reason::kCancelled, ctx.CancelReason(), sent);
  }
  if (performed.end == Performed::End::kMultiFailed) {
    return fail(Reason::kOther, performed.what, sent);
  }
  rc = performed.code;
  if (rc == CURLE_ABORTED_BY_CALLBACK && gate.sends > 1) {
    return fail(Reason::kReceive, "the connection closed before any reply; not sent again", true);
  }
  if (rc != CURLE_OK) {
    std::string text = ScrubCurlMessage(
        message[0] != '\0' ? std::string(message) : curl_easy_strerror(rc), QueryOf(request.url));
    // libcurl says "Failed to connect to 127.0.0.1 port 3128" of a proxy as of any host: the
    // operator is told it is the proxy, and which variable named it.
    const std::string_view url = *shownUrl;  // "scheme://host:port/path"
    const auto hostStart = url.find("://") + 3;
    const auto proxy = ProxyFor(url.substr(0, hostStart - 3), ::getenv);
    if (proxy) {
      CurlFailure failure{.code = rc, .message = text, .sent = sent};
      const char* peerIp = nullptr;
      curl_easy_getinfo(easy, CURLINFO_HTTP_CONNECTCODE, &failure.connectCode);
      if (curl_easy_getinfo(easy, CURLINFO_PRIMARY_IP, &peerIp) == CURLE_OK && peerIp != nullptr) {
        failure.peerIp = peerIp;
      }
      curl_easy_getinfo(easy, CURLINFO_PRIMARY_PORT, &failure.peerPort);
      const std::string_view target = url.substr(hostStart, url.find('/', hostStart) - hostStart);
      if (auto said = ProxyFailureFor(*proxy, target, failure)) {
        return fail(said->reason, said->text, sent);
      }
    }
    return fail(ReasonFor(rc, text), text, sent);
  }
  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  return Response{static_cast<int64_t>(status), collector.Take(), std::move(body)};
}

}  // namespace http

#include "httpclient/httpclient.h"

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "base/strings.h"

namespace httpclient {
namespace {

struct Exchange {
  const Request* req = nullptr;
  Response response;
  size_t limit = 0;
  int head_status = 0;  // of the status line being read
  bool head_done = false;
  bool head_late = false;  // the head did not arrive within headTimeout
  std::chrono::steady_clock::time_point started;
};

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* x = static_cast<Exchange*>(user);
  const size_t len = size * n;
  if (x->req->onBody) {
    if (x->req->onBody(std::string_view(data, len))) return len;
    x->response.stopped = true;
    return 0;
  }
  const size_t room = x->limit - x->response.body.size();
  if (len > room) {
    x->response.body.append(data, room);
    x->response.truncated = true;
    return 0;  // ends the transfer: what is kept is all anyone reads
  }
  x->response.body.append(data, len);
  return len;
}

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* x = static_cast<Exchange*>(user);
  const std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    x->response.headers.clear();  // an interim answer's headers (100 Continue) do not count
    const size_t sp = line.find(' ');
    x->head_status = sp == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
    return line.size();
  }
  if (base::TrimSpace(line).empty()) {
    // The end of a head; only a final answer's counts.
    if (x->head_status >= 200) x->head_done = true;
    if (x->head_status >= 200 && x->req->onHead) {
      x->response.status = x->head_status;
      if (!x->req->onHead(x->response)) {
        x->response.stopped = true;
        return 0;
      }
    }
    return line.size();
  }
  const size_t colon = line.find(':');
  if (colon != std::string_view::npos) {
    x->response.headers.emplace_back(std::string(base::TrimSpace(line.substr(0, colon))),
                                     std::string(base::TrimSpace(line.substr(colon + 1))));
  }
  return line.size();
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* x = static_cast<Exchange*>(user);
  if (x->req->stop.stop_requested()) return 1;
  if (x->req->headTimeout.count() > 0 && !x->head_done &&
      std::chrono::steady_clock::now() - x->started > x->req->headTimeout) {
    x->head_late = true;
    return 1;
  }
  return 0;
}

// The codes that the errors of exchanges FailureOf tells apart carry, whatever the system said
// (libcurl's text names the cause).
constexpr int kUnreached = EHOSTUNREACH;
constexpr int kStalled = ETIMEDOUT;
constexpr int kUnverified = EKEYREJECTED;

// A time-out is the host's only once it was connected: before, no connection came about. A host
// that took the connection and then left the TLS greeting unanswered was reached.
int FailureCode(CURLcode rc, bool connected) {
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
      return kUnreached;
    case CURLE_OPERATION_TIMEDOUT:
      return connected ? kStalled : kUnreached;
    case CURLE_PEER_FAILED_VERIFICATION:
      return kUnverified;
    default:
      return 0;
  }
}

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

std::string Response::Header(std::string_view name) const {
  const std::string want = base::ToLower(name);
  for (const auto& [k, v] : headers) {
    if (base::ToLower(k) == want) return v;
  }
  return "";
}

Curl NewCurl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  Curl c(curl_easy_init());
  if (c) curl_easy_setopt(c.get(), CURLOPT_NOSIGNAL, 1L);
  return c;
}

void ApplyTLS(CURL* c) {
  curl_easy_setopt(c, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  const char* roots = std::getenv("VELLASTONE_CA_FILE");
  if (roots != nullptr && *roots != '\0') {
    curl_easy_setopt(c, CURLOPT_CAINFO, roots);
    curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
  }
}

base::Result<Response> Do(const Request& req) {
  Curl c = NewCurl();
  if (!c) return base::Fail("http client unavailable");
  CURL* h = c.get();
  Exchange x;
  x.req = &req;
  x.limit = req.bodyLimit;

  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, req.protocols.c_str());
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout.count()));
  if (req.direct) curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  if (req.connectTimeout.count() > 0) {
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(req.connectTimeout.count()));
  }
  if (req.ipv4Only) curl_easy_setopt(h, CURLOPT_IPRESOLVE, CURL_IPRESOLVE_V4);
  const std::string local = "host!" + req.localAddress;
  if (!req.localAddress.empty()) curl_easy_setopt(h, CURLOPT_INTERFACE, local.c_str());
  ApplyTLS(h);

  std::vector<std::string> lines;
  for (const auto& [k, v] : req.headers) lines.push_back(k + ": " + v);
  lines.emplace_back("Expect:");  // no pause for "100 Continue" before a body
  std::unique_ptr<curl_slist, SlistDeleter> headers;
  for (const auto& line : lines) {
    curl_slist* head = curl_slist_append(headers.get(), line.c_str());
    if (head == nullptr) return base::Fail("http client unavailable");
    if (!headers) headers.reset(head);
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());

  if (req.method == "POST" || !req.body.empty()) {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
  }
  if (req.method != "GET" && req.method != "POST") {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &x);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &x);
  x.started = std::chrono::steady_clock::now();
  if (req.stop.stop_possible() || req.headTimeout.count() > 0) {
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, OnProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &x);
  }
  if (!req.unixSocket.empty()) curl_easy_setopt(h, CURLOPT_UNIX_SOCKET_PATH, req.unixSocket.c_str());

  const CURLcode rc = curl_easy_perform(h);
  if (req.stop.stop_requested()) return base::Fail("cancelled");
  // libcurl counts a connection once it is up, before any TLS handshake.
  long connects = 0;
  const bool connected = curl_easy_getinfo(h, CURLINFO_NUM_CONNECTS, &connects) == CURLE_OK && connects > 0;
  if (x.head_late) {
    return base::Fail(
        base::Error("timeout awaiting response headers", FailureCode(CURLE_OPERATION_TIMEDOUT, connected)));
  }
  const bool ended_by_us = rc == CURLE_WRITE_ERROR && (x.response.truncated || x.response.stopped);
  if (rc != CURLE_OK && !ended_by_us) {
    return base::Fail(base::Error(curl_easy_strerror(rc), FailureCode(rc, connected)));
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  x.response.status = static_cast<int>(status);
  if (const std::string location = x.response.Header("Location"); !location.empty()) {
    x.response.redirect = ResolveURL(req.url, location).value_or("");
  }
  return std::move(x.response);
}

Failure FailureOf(const base::Error& err) {
  switch (err.Sys()) {
    case kUnreached:
      return Failure::kUnreached;
    case kStalled:
      return Failure::kStalled;
    case kUnverified:
      return Failure::kUnverified;
    default:
      return Failure::kOther;
  }
}

}  // namespace httpclient

// Outbound requests for the programs: one HTTP(S) exchange at a time over libcurl, with a
// deadline, bounded answers, no redirects followed and one place that decides which trust roots
// TLS uses; and the one URL parser the programs check addresses with.
//
// Trust roots: the system's, unless the environment variable VELLASTONE_CA_FILE names a PEM
// bundle, which then replaces them. Tests point it at a certificate authority of their own, so
// that every outside host (chat and push services, mail servers) can be a loopback stand-in.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace httpclient {

// An absolute URL as RFC 3986 reads it.
struct URL {
  std::string scheme;     // lower case
  bool userinfo = false;  // the authority names a user ("user@" or "user:password@")
  std::string host;       // decoded; an IP literal without its brackets
  std::string port;       // empty when the URL has none
  std::string path;       // as written, percent-encoding kept; empty when the URL has none
  bool query = false;
  bool fragment = false;
};

// The base URL of an outside service: the environment variable's value when it is set and not
// empty, else the fallback; without trailing slashes. Tests point the variables at stand-ins.
std::string BaseURL(const char* variable, std::string_view fallback);

// The maker's cloud API, which every cloud client appends its own path to;
// VELLASTONE_CLOUD_API replaces it.
std::string CloudAPI();

// Parses an absolute URL; nullopt when the text is not one.
std::optional<URL> ParseURL(std::string_view text);

// The reference (a Location header, say) resolved against the absolute base URL.
std::optional<std::string> ResolveURL(std::string_view base, std::string_view reference);

// The text as one path segment: every byte but letters, digits, "-._~" and "$&+,:;=@"
// percent-encoded, so that a "/" or "?" inside it cannot change the path.
std::string PathEscape(std::string_view segment);

struct Response;

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // sent with any method when not empty
  std::chrono::milliseconds timeout{10000};  // the whole exchange, connecting included
  size_t bodyLimit = 4096;                   // answer bytes kept; reading stops after them
  std::string protocols = "https";           // schemes allowed, comma-separated ("http,https")
  bool direct = false;                       // never through a proxy named by the environment
  std::chrono::milliseconds connectTimeout{0};  // 0: only the whole exchange's deadline
  // The answer's status line and headers must have arrived this long after the start; 0: no
  // bound of its own.
  std::chrono::milliseconds headTimeout{0};
  bool ipv4Only = false;     // connect over IPv4 only
  std::string localAddress;  // not empty: the IP address that connections leave from

  // Called once the answer's status line and headers have arrived (its body is still empty);
  // false ends the exchange there.
  std::function<bool(const Response&)> onHead;
  // Takes the body piece by piece in place of keeping it (bodyLimit does not apply then); false
  // ends the exchange.
  std::function<bool(std::string_view)> onBody;
  // A stop request ends the exchange with the error "cancelled".
  std::stop_token stop;
  // When set, every connection goes to this Unix stream socket; the URL's host then names no
  // address and is never looked up.
  std::string unixSocket;
};

struct Response {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // of the final answer
  std::string body;                                          // at most bodyLimit bytes
  bool truncated = false;  // the answer's body was longer than bodyLimit
  bool stopped = false;    // onHead or onBody ended the exchange
  std::string redirect;    // for an answer with a Location: the absolute URL it points to

  // The first value of a header (names compare without regard to case), or "".
  std::string Header(std::string_view name) const;
};

// Sends one request and reads its answer. A redirect is an answer like any other. A failure to
// get an answer (refused, timed out, TLS) is an error with libcurl's short text, which never
// holds the URL.
base::Result<Response> Do(const Request& req);

// How far an exchange of Do that failed came, for callers that tell the owner in words.
enum class Failure {
  kOther,       // anything else: an answer that broke off, a refused redirect, an exchange the caller ended
  kUnreached,   // the host was never reached: its name was not found, no connection came about, or TLS failed
  kStalled,     // connected, the host did not finish its TLS handshake or its answer in time
  kUnverified,  // the host's certificate failed verification
};

// What an error of Do, or one that wraps it, says of the exchange.
Failure FailureOf(const base::Error& err);

// --- libcurl for the protocols Do does not speak (SMTP) --------------------------------------

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
using Curl = std::unique_ptr<CURL, CurlDeleter>;

// A fresh easy handle (libcurl initialised once per process) that never raises signals.
Curl NewCurl();
// TLS 1.2 or later, peer and host name verified, against the trust roots described above.
void ApplyTLS(CURL* c);

}  // namespace httpclient

#include <chrono>
#include <algorithm>
#include <memory>

#include "core/notify/kinds.h"

namespace core {
namespace {

using namespace std::chrono_literals;

constexpr auto kConnectTimeout = 10s;
constexpr auto kExchangeTimeout = 15s;  // after the connection opened

// Every line end of the text (CR LF, a lone CR or a lone LF) as CR LF, so that no bare CR or LF
// reaches the server, where some would read it as a line end of their own. libcurl then
// dot-stuffs every line that begins with ".", so that no line of incident text can end the
// message early.
std::string Crlf(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 16);
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
      out += "\r\n";
    } else if (text[i] == '\n') {
      out += "\r\n";
    } else {
      out += text[i];
    }
  }
  return out;
}

struct Upload {
  std::string data;
  size_t pos = 0;
};

size_t OnRead(char* buf, size_t size, size_t n, void* user) {
  auto* u = static_cast<Upload*>(user);
  const size_t len = std::min(size * n, u->data.size() - u->pos);
  std::copy_n(u->data.data() + u->pos, len, buf);
  u->pos += len;
  return len;
}

// Ends the exchange once it has run kExchangeTimeout past the moment the connection opened.
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  CURL* h = static_cast<CURL*>(user);
  curl_off_t connected = 0, now = 0;
  curl_easy_getinfo(h, CURLINFO_CONNECT_TIME_T, &connected);
  curl_easy_getinfo(h, CURLINFO_TOTAL_TIME_T, &now);
  const curl_off_t limit = std::chrono::duration_cast<std::chrono::microseconds>(kExchangeTimeout).count();
  return connected > 0 && now - connected > limit ? 1 : 0;
}

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

bool HasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

}  // namespace

SendResult SendEmailKind(const Outgoing& out) { return SendEmail(out.text, *out.channel); }

SendResult SendEmail(std::string_view text, const Notification& ch) {
  if (HasLineBreak(ch.from) || HasLineBreak(ch.to) || HasLineBreak(ch.host)) return SendFailure("invalid email settings");
  const int64_t port = ch.port == 0 ? 587 : ch.port;
  const std::string host = ch.host.find(':') != std::string::npos ? "[" + ch.host + "]" : ch.host;

  // The address is put together part by part, so that a host holding "/", "@" or "?" is refused
  // instead of changing what the URL means.
  std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
  const std::string portText = std::to_string(port);
  if (!url || curl_url_set(url.get(), CURLUPART_SCHEME, port == 465 ? "smtps" : "smtp", 0) != CURLUE_OK ||
      curl_url_set(url.get(), CURLUPART_HOST, host.c_str(), 0) != CURLUE_OK ||
      curl_url_set(url.get(), CURLUPART_PORT, portText.c_str(), 0) != CURLUE_OK) {
    return SendFailure("invalid email settings");
  }

  httpclient::Curl c = httpclient::NewCurl();
  if (!c) return SendFailure("send email: mail client unavailable");
  CURL* h = c.get();
  curl_easy_setopt(h, CURLOPT_CURLU, url.get());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
  // Port 465 is TLS from the first byte; on every other port STARTTLS must succeed.
  curl_easy_setopt(h, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
  httpclient::ApplyTLS(h);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::chrono::milliseconds(kConnectTimeout).count()));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS,
                   static_cast<long>(std::chrono::milliseconds(kConnectTimeout + kExchangeTimeout).count()));
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, h);
  if (!ch.username.empty()) {
    curl_easy_setopt(h, CURLOPT_LOGIN_OPTIONS, "AUTH=PLAIN");
    curl_easy_setopt(h, CURLOPT_USERNAME, ch.username.c_str());
    curl_easy_setopt(h, CURLOPT_PASSWORD, ch.password.c_str());
  }
  curl_easy_setopt(h, CURLOPT_MAIL_FROM, ch.from.c_str());
  std::unique_ptr<curl_slist, SlistDeleter> rcpt(curl_slist_append(nullptr, ch.to.c_str()));
  if (!rcpt) return SendFailure("send email: mail client unavailable");
  curl_easy_setopt(h, CURLOPT_MAIL_RCPT, rcpt.get());

  Upload upload{.data = "From: " + ch.from + "\r\nTo: " + ch.to +
                        "\r\nSubject: Vellastone activity\r\nContent-Type: text/plain; charset=UTF-8\r\n\r\n" +
                        Crlf(text)};
  curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(h, CURLOPT_READFUNCTION, OnRead);
  curl_easy_setopt(h, CURLOPT_READDATA, &upload);
  curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(upload.data.size()));

  const CURLcode rc = curl_easy_perform(h);
  if (rc == CURLE_OK) return {};
  long reply = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &reply);
  // libcurl's short text and the server's reply code; neither can hold the password.
  return SendFailure(reply != 0 ? fmt::format("send email: {} (server reply {})", curl_easy_strerror(rc), reply)
                                : fmt::format("send email: {}", curl_easy_strerror(rc)));
}

}  // namespace core

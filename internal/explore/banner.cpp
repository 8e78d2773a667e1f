#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <ctime>
#include <memory>

#include <fmt/format.h>

#include "base/strings.h"
#include "explore/steps.h"

namespace explore {
namespace {

constexpr size_t kRead = 2049;
constexpr size_t kLimit = 2048;
constexpr size_t kDumpBytes = 128;
constexpr auto kBannerTime = std::chrono::seconds(2);

// One client context for every handshake: certificates are not verified, TLS 1.2 at least.
SSL_CTX* ClientContext() {
  static SSL_CTX* ctx = [] {
    SSL_CTX* c = SSL_CTX_new(TLS_client_method());
    if (c != nullptr) {
      SSL_CTX_set_verify(c, SSL_VERIFY_NONE, nullptr);
      SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
    }
    return c;
  }();
  return ctx;
}

struct SSLFree {
  void operator()(SSL* s) const { SSL_free(s); }
};

// Reads and writes of the plain or the TLS connection under one deadline.
class Stream {
 public:
  Stream(const StopSignal& signal, int fd, Clock::time_point deadline) : signal_(signal), fd_(fd), deadline_(deadline) {}

  bool Handshake() {
    ssl_.reset(ClientContext() ? SSL_new(ClientContext()) : nullptr);
    if (!ssl_ || SSL_set_fd(ssl_.get(), fd_) != 1) return false;
    for (;;) {
      const int r = SSL_connect(ssl_.get());
      if (r == 1) return true;
      if (!WaitFor(SSL_get_error(ssl_.get(), r))) return false;
    }
  }
  SSL* TLS() const { return ssl_.get(); }

  bool Write(std::string_view data) {
    while (!data.empty()) {
      ssize_t n;
      if (ssl_) {
        n = SSL_write(ssl_.get(), data.data(), static_cast<int>(data.size()));
        if (n <= 0) {
          if (!WaitFor(SSL_get_error(ssl_.get(), static_cast<int>(n)))) return false;
          continue;
        }
      } else {
        n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0) {
          if (errno != EAGAIN && errno != EINTR) return false;
          if (signal_.For(fd_, POLLOUT, deadline_) != StopSignal::Wait::kReady) return false;
          continue;
        }
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Appends what one read brings, at most max bytes; false at the end of the stream, on a
  // failure or at the deadline.
  bool Read(std::string& out, size_t max) {
    char buf[kRead];
    for (;;) {
      ssize_t n;
      if (ssl_) {
        n = SSL_read(ssl_.get(), buf, static_cast<int>(std::min(max, sizeof buf)));
        if (n <= 0) {
          if (!WaitFor(SSL_get_error(ssl_.get(), static_cast<int>(n)))) return false;
          continue;
        }
      } else {
        n = ::recv(fd_, buf, std::min(max, sizeof buf), 0);
        if (n == 0) return false;
        if (n < 0) {
          if (errno != EAGAIN && errno != EINTR) return false;
          if (signal_.For(fd_, POLLIN, deadline_) != StopSignal::Wait::kReady) return false;
          continue;
        }
      }
      out.append(buf, static_cast<size_t>(n));
      return true;
    }
  }

 private:
  bool WaitFor(int sslError) {
    short events = 0;
    if (sslError == SSL_ERROR_WANT_READ) events = POLLIN;
    if (sslError == SSL_ERROR_WANT_WRITE) events = POLLOUT;
    if (events == 0) return false;
    return signal_.For(fd_, events, deadline_) == StopSignal::Wait::kReady;
  }

  const StopSignal& signal_;
  int fd_;
  Clock::time_point deadline_;
  std::unique_ptr<SSL, SSLFree> ssl_;
};

std::string NameText(X509_NAME* name) {
  BIO* bio = BIO_new(BIO_s_mem());
  if (bio == nullptr) return "";
  X509_NAME_print_ex(bio, name, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB);
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio, &data);
  std::string text = len > 0 ? std::string(data, static_cast<size_t>(len)) : "";
  BIO_free(bio);
  return std::string(base::FirstChars(base::ToValidUTF8(text), 256));
}

std::string ExpiryText(const ASN1_TIME* t) {
  std::tm tm{};
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) return "";
  return base::Time::FromUnix(timegm(&tm)).FormatTrimmed();
}

// The handshake summary that leads a banner read through TLS.
std::string TLSText(SSL* ssl) {
  const int version = SSL_version(ssl);
  const char* name = version == TLS1_3_VERSION ? "TLS 1.3" : version == TLS1_2_VERSION ? "TLS 1.2" : SSL_get_version(ssl);
  const char* cipher = SSL_CIPHER_standard_name(SSL_get_current_cipher(ssl));
  std::string text = fmt::format("{} \u00b7 {}\nCertificate trust not evaluated\n", name, cipher ? cipher : "");
  if (X509* cert = SSL_get1_peer_certificate(ssl)) {
    text += fmt::format("Subject: {}\nIssuer: {}\nExpires: {}\n", NameText(X509_get_subject_name(cert)),
                        NameText(X509_get_issuer_name(cert)), ExpiryText(X509_get0_notAfter(cert)));
    X509_free(cert);
  }
  return text;
}

// The classic canonical hex dump: offset, sixteen bytes in two groups of eight, printable ASCII.
std::string HexDump(std::string_view data) {
  std::string out;
  for (size_t line = 0; line < data.size(); line += 16) {
    out += fmt::format("{:08x}  ", line);
    std::string ascii;
    for (size_t i = 0; i < 16; ++i) {
      if (line + i < data.size()) {
        const auto c = static_cast<unsigned char>(data[line + i]);
        out += fmt::format("{:02x} ", c);
        ascii += c >= 32 && c <= 126 ? static_cast<char>(c) : '.';
      } else {
        out += "   ";
      }
      if (i == 7) out += ' ';
    }
    out += " |" + ascii + "|\n";
  }
  return out;
}

bool Control(int rune) { return (rune >= 0 && rune < 32) || (rune >= 0x7f && rune <= 0x9f); }

}  // namespace

void FinishBanner(std::string banner, const std::function<std::string(std::string_view)>& redact, Result& result) {
  if (banner.size() > kLimit) {
    banner.resize(kLimit);
    result.truncated = true;
  }
  if (redact) {
    banner = redact(banner);
    if (banner.size() > kLimit) {
      banner.resize(kLimit);
      result.truncated = true;
    }
  }
  int controls = 0;
  for (size_t pos = 0, len = 0; pos < banner.size(); pos += len) {
    const int rune = base::DecodeRune(banner, pos, len);
    if (rune >= 0 && rune < 32 && rune != '\t' && rune != '\n' && rune != '\r') ++controls;
  }
  if (controls <= 8) {
    const std::string valid = base::ToValidUTF8(banner);
    banner.clear();
    for (size_t pos = 0, len = 0; pos < valid.size(); pos += len) {
      const int rune = base::DecodeRune(valid, pos, len);
      if (Control(rune) && rune != '\t' && rune != '\n' && rune != '\r') continue;
      banner.append(valid, pos, len);
    }
  } else {
    if (banner.size() > kDumpBytes) result.truncated = true;
    banner = "Binary greeting (hex)\n" + HexDump(std::string_view(banner).substr(0, kDumpBytes));
  }
  if (banner.size() > kLimit) {
    banner.resize(kLimit);
    while (!banner.empty() && !base::ValidUTF8(banner)) banner.pop_back();
    result.truncated = true;
  }
  result.banner = std::move(banner);
}

void ReadBanner(const StopSignal& signal, int fd, const std::string& address, int port,
                const std::function<std::string(std::string_view)>& redact, Result& result) {
  Stream stream(signal, fd, Clock::now() + kBannerTime);
  std::string tls;
  if (TLSPort(port)) {
    if (!stream.Handshake()) {
      result.note = "TLS handshake did not complete";
      return;
    }
    result.service = "TLS";
    result.confirmed = true;
    tls = TLSText(stream.TLS());
  }
  std::string read;
  if (HTTPPort(port)) {
    const std::string request = "HEAD / HTTP/1.0\r\nHost: " + JoinHostPort(address, port) +
                                "\r\nUser-Agent: Vellastone-Explore/1\r\nConnection: close\r\n\r\n";
    if (stream.Write(request)) {
      while (read.size() < kRead && stream.Read(read, kRead - read.size())) {
      }
    }
  } else {
    stream.Read(read, kRead);
  }
  if (read.size() > 3 && read.starts_with("SSH-")) {
    result.service = "SSH";
    result.confirmed = true;
  } else if (read.size() > 4 && read.starts_with("HTTP/")) {
    result.service = tls.empty() ? "HTTP" : "HTTPS";
    result.confirmed = true;
  }
  if (read.empty() && tls.empty()) result.note = "No greeting returned";
  FinishBanner(tls + read, redact, result);
}

}  // namespace explore

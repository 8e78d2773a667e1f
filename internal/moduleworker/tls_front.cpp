#include "moduleworker/tls_front.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <climits>

#include "engineipc/frame.h"
#include "engineipc/messages.h"
#include "moduleworker/worker.h"

namespace moduleworker {

constexpr auto kHandshakeTime = std::chrono::seconds(10);

// The BIO that carries TLS records over the worker's connection.
struct TLSBio {
  static int Write(BIO* b, const char* data, int len) {
    BIO_clear_retry_flags(b);
    auto* t = static_cast<TLSConn*>(BIO_get_data(b));
    if (auto s = t->raw_.Write(std::string_view(data, static_cast<size_t>(len))); !s) {
      t->io_error_ = std::move(s).error();
      return -1;
    }
    return len;
  }

  static int Read(BIO* b, char* out, int len) {
    BIO_clear_retry_flags(b);
    auto* t = static_cast<TLSConn*>(BIO_get_data(b));
    auto r = t->raw_.Read(out, static_cast<size_t>(len));
    if (!r) {
      t->io_error_ = std::move(r).error();
      return -1;
    }
    return static_cast<int>(*r);
  }

  static long Ctrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

  static int Create(BIO* b) {
    BIO_set_init(b, 1);
    return 1;
  }

  static const BIO_METHOD* Method() {
    static BIO_METHOD* method = [] {
      BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "worker stream");
      BIO_meth_set_write(m, Write);
      BIO_meth_set_read(m, Read);
      BIO_meth_set_ctrl(m, Ctrl);
      BIO_meth_set_create(m, Create);
      return m;
    }();
    return method;
  }
};

namespace {

std::string OpenSSLError() {
  // The error texts are loaded at the first error: most workers never see one.
  (void)OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
  const unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "tls: connection failed";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return std::string("tls: ") + buf;
}

// The certificate, its chain and the key, or false.
bool LoadIdentity(SSL_CTX* ctx, std::string_view certificate, std::string_view key) {
  if (certificate.size() > INT_MAX || key.size() > INT_MAX) return false;
  BIO* certs = BIO_new_mem_buf(certificate.data(), static_cast<int>(certificate.size()));
  BIO* keys = BIO_new_mem_buf(key.data(), static_cast<int>(key.size()));
  bool ok = false;
  if (X509* leaf = PEM_read_bio_X509(certs, nullptr, nullptr, nullptr)) {
    ok = SSL_CTX_use_certificate(ctx, leaf) == 1;
    X509_free(leaf);
    while (ok) {
      X509* next = PEM_read_bio_X509(certs, nullptr, nullptr, nullptr);
      if (!next) break;
      if (SSL_CTX_add0_chain_cert(ctx, next) != 1) {
        X509_free(next);
        ok = false;
      }
    }
  }
  if (ok) {
    EVP_PKEY* pkey = PEM_read_bio_PrivateKey(keys, nullptr, nullptr, nullptr);
    ok = pkey && SSL_CTX_use_PrivateKey(ctx, pkey) == 1 && SSL_CTX_check_private_key(ctx) == 1;
    EVP_PKEY_free(pkey);
  }
  BIO_free(certs);
  BIO_free(keys);
  ERR_clear_error();
  return ok;
}

}  // namespace

// The library would otherwise read its configuration file on first use, when the system-call
// filter no longer lets it open one. Everything else it prepares lazily (algorithm tables, error
// texts, its random generator, seeded by getrandom) needs no file, so plain sessions do not pay
// for it. The worker exits when its session ends: the library's clean-up at exit is skipped.
base::Status InitTLS() {
  if (OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG | OPENSSL_INIT_NO_ATEXIT, nullptr) != 1) {
    return base::Fail("initialise TLS: " + OpenSSLError());
  }
  (void)TLSBio::Method();
  ERR_clear_error();
  return {};
}

TLSConn::~TLSConn() {
  SSL_free(ssl_);
  SSL_CTX_free(ctx_);
}

base::Error TLSConn::Failure(int rc) {
  const int e = SSL_get_error(ssl_, rc);
  if (io_error_) {
    base::Error err = std::move(*io_error_);
    io_error_.reset();
    ERR_clear_error();
    return err;
  }
  if (e == SSL_ERROR_ZERO_RETURN) return base::Error(std::string(engineipc::kEndOfInput));
  return base::Error(OpenSSLError());
}

base::Result<size_t> TLSConn::Read(char* p, size_t n) {
  if (n == 0) return 0;
  io_error_.reset();
  const int rc = SSL_read(ssl_, p, static_cast<int>(std::min<size_t>(n, INT_MAX)));
  if (rc > 0) return static_cast<size_t>(rc);
  return std::unexpected(Failure(rc));
}

base::Status TLSConn::Write(std::string_view bytes) {
  while (!bytes.empty()) {
    io_error_.reset();
    const int rc = SSL_write(ssl_, bytes.data(), static_cast<int>(std::min<size_t>(bytes.size(), INT_MAX)));
    if (rc <= 0) return std::unexpected(Failure(rc));
    bytes.remove_prefix(static_cast<size_t>(rc));
  }
  return {};
}

std::expected<std::unique_ptr<TLSConn>, SessionFailure> ServeTls(Conn& raw, std::string_view certificate,
                                                                 std::string_view key) {
  std::unique_ptr<TLSConn> conn(new TLSConn(raw));
  conn->ctx_ = SSL_CTX_new(TLS_server_method());
  if (!conn->ctx_) return Failed(base::Error(OpenSSLError()));
  SSL_CTX_set_min_proto_version(conn->ctx_, TLS1_2_VERSION);
  if (!LoadIdentity(conn->ctx_, certificate, key)) return Failed(base::Error("invalid decoy TLS identity"));
  conn->ssl_ = SSL_new(conn->ctx_);
  BIO* bio = conn->ssl_ ? BIO_new(TLSBio::Method()) : nullptr;
  if (!bio) return Failed(base::Error(OpenSSLError()));
  BIO_set_data(bio, conn.get());
  SSL_set_bio(conn->ssl_, bio, bio);

  raw.SetReadDeadline(Clock::now() + kHandshakeTime);
  const int rc = SSL_accept(conn->ssl_);
  raw.SetReadDeadline(Clock::time_point::max());
  if (rc == 1) return conn;
  const bool stream_failed = conn->io_error_.has_value();
  base::Error err = conn->Failure(rc);
  if (!stream_failed || engineipc::IsEndOfInput(err) || IsTimeout(err)) {
    return RoutingEnd(engineipc::kEndTLSHandshake, 0);
  }
  return Failed(std::move(err));
}

}  // namespace moduleworker

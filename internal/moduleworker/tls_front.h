// The TLS front: the worker terminates TLS for TLS decoys over the relayed stream, with the
// decoy's one certificate, so that engines see plain bytes.
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "moduleworker/conn.h"
#include "moduleworker/outcome.h"

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

namespace moduleworker {

class TLSConn final : public Conn {
 public:
  ~TLSConn() override;
  base::Result<size_t> Read(char* p, size_t n) override;
  base::Status Write(std::string_view bytes) override;
  void SetReadDeadline(Clock::time_point at) override { raw_.SetReadDeadline(at); }
  void Close() override { raw_.Close(); }
  std::string RemoteAddr() const override { return raw_.RemoteAddr(); }

 private:
  friend std::expected<std::unique_ptr<TLSConn>, SessionFailure> ServeTls(Conn& raw, std::string_view certificate,
                                                                           std::string_view key);
  friend struct TLSBio;
  explicit TLSConn(Conn& raw) : raw_(raw) {}
  base::Error Failure(int rc);

  Conn& raw_;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  // The stream's failure behind the last TLS operation that failed, if it was the stream's.
  std::optional<base::Error> io_error_;
};

// Serves TLS on raw with the PEM certificate (and any chain after it) and key, TLS 1.2 at the
// lowest and the library's defaults otherwise. A bad identity fails with "invalid decoy TLS
// identity". The handshake must finish within 10 seconds; one that the client refused, cut or
// let run out of time is the routing end "tls-handshake" with 0 bytes, any other failure of the
// stream is the session's error.
std::expected<std::unique_ptr<TLSConn>, SessionFailure> ServeTls(Conn& raw, std::string_view certificate,
                                                                 std::string_view key);

}  // namespace moduleworker

#include "engineipc/frame.h"

#include <errno.h>
#include <poll.h>
#include <unistd.h>

#include <cstdint>

namespace engineipc {
namespace {

base::Status PollFor(int fd, short events) {
  struct pollfd p = {fd, events, 0};
  while (poll(&p, 1, -1) < 0) {
    if (errno != EINTR) return base::Fail(base::Error::Sys("poll", errno));
  }
  return {};
}

const WaitReady& DefaultWait() {
  static const WaitReady wait = PollFor;
  return wait;
}

// Reads exactly n bytes; got tells how many arrived before a failure or the end.
base::Status ReadFull(int fd, char* p, size_t n, size_t& got, const WaitReady& wait) {
  got = 0;
  while (got < n) {
    const ssize_t r = read(fd, p + got, n - got);
    if (r > 0) {
      got += static_cast<size_t>(r);
    } else if (r == 0) {
      return base::Fail(std::string(got == 0 ? kEndOfInput : kUnexpectedEnd));
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      VS_TRY(wait(fd, POLLIN));
    } else if (errno != EINTR) {
      return base::Fail(base::Error::Sys("read engine frame", errno));
    }
  }
  return {};
}

base::Status WriteFull(int fd, const char* p, size_t n, const WaitReady& wait) {
  while (n > 0) {
    const ssize_t w = write(fd, p, n);
    if (w > 0) {
      p += w;
      n -= static_cast<size_t>(w);
    } else if (w == 0) {
      return base::Fail("short write");
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      VS_TRY(wait(fd, POLLOUT));
    } else if (errno != EINTR) {
      return base::Fail(base::Error::Sys("write engine frame", errno));
    }
  }
  return {};
}

}  // namespace

bool IsEndOfInput(const base::Error& e) { return e.Message() == kEndOfInput; }

base::Result<std::string> Read(int fd, size_t max) { return Read(fd, max, DefaultWait()); }

base::Result<std::string> Read(int fd, size_t max, const WaitReady& wait) {
  unsigned char head[4];
  size_t got;
  VS_TRY(ReadFull(fd, reinterpret_cast<char*>(head), sizeof head, got, wait));
  const uint32_t len = static_cast<uint32_t>(head[0]) << 24 | static_cast<uint32_t>(head[1]) << 16 |
                       static_cast<uint32_t>(head[2]) << 8 | head[3];
  if (len == 0 || len > max) return base::Fail("invalid engine frame length");
  std::string payload(len, '\0');
  if (auto r = ReadFull(fd, payload.data(), len, got, wait); !r) {
    if (IsEndOfInput(r.error())) return base::Fail(std::string(kUnexpectedEnd));
    return std::unexpected(r.error());
  }
  return payload;
}

base::Status Write(int fd, std::string_view payload) { return Write(fd, payload, DefaultWait()); }

base::Status Write(int fd, std::string_view payload, const WaitReady& wait) {
  if (payload.empty() || payload.size() > kMaxFrame) return base::Fail("invalid engine frame length");
  const uint32_t len = static_cast<uint32_t>(payload.size());
  const char head[4] = {static_cast<char>(len >> 24), static_cast<char>(len >> 16), static_cast<char>(len >> 8),
                        static_cast<char>(len)};
  VS_TRY(WriteFull(fd, head, sizeof head, wait));
  return WriteFull(fd, payload.data(), payload.size(), wait);
}

base::Status SendJSON(int fd, const std::string& json) { return SendJSON(fd, json, DefaultWait()); }

base::Status SendJSON(int fd, const std::string& json, const WaitReady& wait) {
  if (json.size() > kMaxEnvelope) return base::Fail("engine envelope exceeds limit");
  return Write(fd, json, wait);
}

}  // namespace engineipc

#include "ntp/codec.h"

namespace ntp {
namespace {

// Seconds from 1900 to the Unix epoch.
constexpr uint64_t kEraOffset = 2208988800ULL;

uint8_t At(std::string_view d, size_t i) { return static_cast<uint8_t>(d[i]); }
int Uint16At(std::string_view d, size_t i) { return At(d, i) << 8 | At(d, i + 1); }

void PutUint64(std::string& out, size_t at, uint64_t v) {
  for (int i = 7; i >= 0; --i, v >>= 8) out[at + static_cast<size_t>(i)] = static_cast<char>(v & 0xFF);
}

}  // namespace

uint64_t NTPTimestamp(int64_t unix_nanos) {
  const uint64_t n = static_cast<uint64_t>(unix_nanos);
  const uint64_t seconds = n / 1000000000ULL + kEraOffset;
  const uint64_t fraction = ((n % 1000000000ULL) << 32) / 1000000000ULL;
  return seconds << 32 | fraction;
}

int PollExponent(std::string_view request) { return static_cast<int8_t>(At(request, 2)); }

std::string ServerReply(std::string_view request, int64_t now_unix_nanos) {
  std::string out(kHeaderSize, '\0');
  out[0] = static_cast<char>(3 << 6 | Version(At(request, 0)) << 3 | 4);
  out[1] = 16;
  int poll = PollExponent(request);
  poll = poll < 4 ? 4 : poll > 17 ? 17 : poll;
  out[2] = static_cast<char>(poll);
  out[3] = static_cast<char>(-10);
  out[9] = 0x01;  // root dispersion 0x00010000: one second
  out.replace(24, 8, request.substr(40, 8));
  const uint64_t now = NTPTimestamp(now_unix_nanos);
  PutUint64(out, 32, now);
  PutUint64(out, 40, now);
  return out;
}

std::optional<ControlRequest> ParseControl(std::string_view d, std::string_view& reason) {
  if (d.size() < 12 || (At(d, 1) & 0xE0) != 0) {
    reason = "invalid control request";
    return std::nullopt;
  }
  const int offset = Uint16At(d, 8);
  const int count = Uint16At(d, 10);
  if (offset != 0 || count > 468 || 12 + static_cast<size_t>(count) > d.size()) {
    reason = "invalid control data length";
    return std::nullopt;
  }
  return ControlRequest{At(d, 1) & 0x1F, Uint16At(d, 2), Uint16At(d, 6), count};
}

std::optional<PrivateRequest> ParsePrivate(std::string_view d, std::string_view& reason) {
  if (d.size() < 8 || (At(d, 0) & 0xC0) != 0 || (At(d, 1) & 0x7F) != 0) {
    reason = "invalid private control request";
    return std::nullopt;
  }
  const int items_word = Uint16At(d, 4);
  const int size_word = Uint16At(d, 6);
  const int items = items_word & 0x0FFF;
  const int item_size = size_word & 0x0FFF;
  if ((items_word & 0xF000) != 0 || (size_word & 0xF000) != 0 ||
      8 + static_cast<size_t>(items) * static_cast<size_t>(item_size) > d.size()) {
    reason = "invalid private control data length";
    return std::nullopt;
  }
  return PrivateRequest{At(d, 2), At(d, 3), items, item_size};
}

}  // namespace ntp

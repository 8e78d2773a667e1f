#include "device/adb.h"

namespace decoys::adb {

uint32_t LoadLE32(std::string_view bytes, size_t at) {
  uint32_t v = 0;
  for (size_t i = 0; i < 4; ++i) v |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
  return v;
}

void AppendLE32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

namespace {

uint32_t Checksum(std::string_view payload) {
  uint32_t sum = 0;
  for (const char c : payload) sum += static_cast<unsigned char>(c);
  return sum;
}

}  // namespace

ReadResult ReadFrame(std::string_view bytes, bool negotiated) {
  ReadResult r;
  if (bytes.size() < kHeaderSize) return r;
  const uint32_t command = LoadLE32(bytes, 0);
  const uint32_t length = LoadLE32(bytes, 12);
  r.outcome = ReadResult::kInvalid;
  if (length > kMaxPayload) {
    r.error = "ADB packet exceeds negotiated limit";
  } else if (LoadLE32(bytes, 20) != ~command) {
    r.error = "Invalid ADB frame";
  } else if (negotiated && length > kNegotiatedPayload) {
    r.error = "ADB frame exceeds negotiated payload";
  } else if (bytes.size() < kHeaderSize + length) {
    r.outcome = ReadResult::kIncomplete;
  } else if (const std::string_view payload = bytes.substr(kHeaderSize, length); Checksum(payload) != LoadLE32(bytes, 16)) {
    r.error = "Invalid ADB checksum";
  } else {
    r.outcome = ReadResult::kFrame;
    r.frame = {command, LoadLE32(bytes, 4), LoadLE32(bytes, 8), payload};
    r.size = kHeaderSize + length;
  }
  return r;
}

void AppendFrame(std::string& out, uint32_t command, uint32_t arg0, uint32_t arg1, std::string_view payload) {
  AppendLE32(out, command);
  AppendLE32(out, arg0);
  AppendLE32(out, arg1);
  AppendLE32(out, static_cast<uint32_t>(payload.size()));
  AppendLE32(out, Checksum(payload));
  AppendLE32(out, ~command);
  out += payload;
}

}  // namespace decoys::adb

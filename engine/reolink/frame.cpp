#include "reolink/frame.h"

#include "reolink/keys.h"
#include "sdk/aes.h"
#include "sdk/encoding.h"
#include "sdk/legacyhash.h"

namespace reolink {
namespace {

uint32_t Get32(std::string_view d, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(d[at + i]);
  return v;
}

void Put32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>(v >> (8 * i));
}

void Put16(std::string& out, uint16_t v) {
  out += static_cast<char>(v);
  out += static_cast<char>(v >> 8);
}

}  // namespace

Header ReadHeader(std::string_view d) {
  Header h;
  h.magic = Get32(d, 0);
  h.command = Get32(d, 4);
  h.body_length = Get32(d, 8);
  h.channel_field = Get32(d, 12);
  h.code = static_cast<uint16_t>(static_cast<uint8_t>(d[16]) | static_cast<uint8_t>(d[17]) << 8);
  h.message_class = static_cast<uint16_t>(static_cast<uint8_t>(d[18]) | static_cast<uint8_t>(d[19]) << 8);
  if (d.size() >= kLongHeader) h.payload_offset = Get32(d, 20);
  return h;
}

std::string Scramble(std::string_view body, uint8_t c) {
  std::string out(body);
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<char>(out[i] ^ kScrambleKey[(i + c) % 8] ^ c);
  return out;
}

std::string UpperHex(std::string_view bytes) {
  std::string hex = sdk::HexEncode(bytes);
  for (char& ch : hex) {
    if (ch >= 'a' && ch <= 'f') ch = static_cast<char>(ch - 'a' + 'A');
  }
  return hex;
}

std::string Digest(std::string_view text) { return UpperHex(sdk::MD5Sum(text)).substr(0, 31); }

std::string SessionKey(std::string_view nonce, std::string_view password) {
  return Digest(std::string(nonce) + "-" + std::string(password)).substr(0, 16);
}

std::string Encrypt(std::string_view key, std::string_view body) { return sdk::AES128CFBEncrypt(key, kSessionIV, body); }

std::string ReplyFrame(const Header& request, uint16_t code, std::string_view body, bool legacy) {
  std::string out;
  Put32(out, kMagic);
  Put32(out, request.command);
  Put32(out, static_cast<uint32_t>(body.size()));
  Put32(out, request.channel_field);
  Put16(out, legacy ? 0xDD12 : code);
  Put16(out, legacy ? kClassLegacy : kClassModern);
  if (!legacy) Put32(out, 0);
  return out + std::string(body);
}

}  // namespace reolink

#include "sdk/crc32c.h"

namespace sdk {
namespace {

struct Table {
  uint32_t v[256];
  constexpr Table() : v() {
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      // 0x82F63B78 is the Castagnoli polynomial in reflected form.
      for (int k = 0; k < 8; ++k) c = c & 1 ? 0x82F63B78 ^ (c >> 1) : c >> 1;
      v[i] = c;
    }
  }
};

constexpr Table kTable;

}  // namespace

uint32_t CRC32C(std::string_view data, uint32_t crc) {
  crc = ~crc;
  for (unsigned char b : data) crc = kTable.v[(crc ^ b) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

}  // namespace sdk

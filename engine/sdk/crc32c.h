// CRC-32C (Castagnoli), the checksum of the document database's wire messages.
#pragma once

#include <cstdint>
#include <string_view>

namespace sdk {

// The CRC-32C of data; pass an earlier result as crc to go on over data that arrives in pieces.
uint32_t CRC32C(std::string_view data, uint32_t crc = 0);

}  // namespace sdk

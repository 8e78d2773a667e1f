// The document database's wire protocol: message headers, OP_MSG with its sections and optional
// CRC-32C checksum, and the legacy OP_QUERY and OP_REPLY kept for the handshake.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace mongodb {

inline constexpr int32_t kOpReply = 1;
inline constexpr int32_t kOpQuery = 2004;
inline constexpr int32_t kOpMsg = 2013;
inline constexpr size_t kHeaderSize = 16;
inline constexpr size_t kMaxMessage = 32768;

struct Header {
  int32_t length = 0;
  int32_t request_id = 0;
  int32_t response_to = 0;
  int32_t opcode = 0;
};

Header ReadHeader(std::string_view data);

// A parsed request: the command document with any document sequences merged into it under
// their identifiers.
struct Request {
  Header header;
  std::string command;
  bool more_to_come = false;  // OP_MSG flag bit 1: the client expects no reply
};

// Parses a whole OP_MSG or OP_QUERY message into r; "" or the parser's error text.
std::string ParseMessage(std::string_view msg, Request& r);

// A reply to the request in the request's form: OP_MSG with one body section, or OP_REPLY to a
// legacy query.
std::string EncodeReply(const Request& r, int32_t request_id, std::string_view document);

}  // namespace mongodb

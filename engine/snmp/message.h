// SNMPv1 and SNMPv2c messages (RFC 1157, RFC 3416): the request the agent reads and the
// GetResponse it writes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "snmp/ber.h"

namespace snmp {

namespace pdu {
inline constexpr uint8_t kGet = 0xA0;
inline constexpr uint8_t kGetNext = 0xA1;
inline constexpr uint8_t kResponse = 0xA2;
inline constexpr uint8_t kSet = 0xA3;
inline constexpr uint8_t kGetBulk = 0xA5;
}  // namespace pdu

inline constexpr int64_t kVersion1 = 0;
inline constexpr int64_t kVersion2c = 1;
inline constexpr size_t kMaxDatagram = 2048;
inline constexpr size_t kMaxCommunity = 128;
inline constexpr size_t kMaxBindings = 16;

struct VarBind {
  OID oid;
  Value value;
};

struct Message {
  int64_t version = -1;  // -1 until read
  std::string community;
  uint8_t pdu = 0;  // 0 until read
  int64_t request_id = 0;
  // Error status and index; for GETBULK non-repeaters and max-repetitions.
  int64_t field1 = 0;
  int64_t field2 = 0;
  std::vector<VarBind> bindings;
};

// Parses a request datagram into m; on failure the text of the error, with m holding what was
// read before it (version and PDU type, where they were reached).
std::string Parse(std::string_view datagram, Message& m);

// A GetResponse of the request's version, community and request id.
std::string EncodeResponse(const Message& request, int64_t error_status, int64_t error_index,
                           const std::vector<VarBind>& bindings);

}  // namespace snmp

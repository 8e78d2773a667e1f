// The subset of BER (X.690) that SNMP messages use: definite lengths, one-byte tags, INTEGER,
// OCTET STRING, NULL, OBJECT IDENTIFIER, SEQUENCE and the SNMP application types.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "sdk/encoding.h"

namespace snmp {

namespace tag {
inline constexpr uint8_t kInteger = 0x02;
inline constexpr uint8_t kOctetString = 0x04;
inline constexpr uint8_t kNull = 0x05;
inline constexpr uint8_t kOID = 0x06;
inline constexpr uint8_t kSequence = 0x30;
inline constexpr uint8_t kCounter32 = 0x41;
inline constexpr uint8_t kGauge32 = 0x42;
inline constexpr uint8_t kTimeTicks = 0x43;
inline constexpr uint8_t kNoSuchObject = 0x80;
inline constexpr uint8_t kNoSuchInstance = 0x81;
inline constexpr uint8_t kEndOfMibView = 0x82;
}  // namespace tag

using OID = std::vector<uint32_t>;

// The dotted form, "1.3.6.1.2.1.1.5.0".
std::string FormatOID(const OID& oid);

// One encoded value: its tag and its content octets.
struct Value {
  uint8_t tag = tag::kNull;
  std::string content;
  static Value Integer(int64_t v);
  static Value Unsigned(uint8_t tag, uint32_t v);
  static Value Octets(std::string_view s);
  static Value ObjectID(const OID& oid);
  static Value Empty(uint8_t tag) { return Value{tag, {}}; }
};

// Reads TLVs from a byte range; every read checks the tag and that the length fits.
class Reader {
 public:
  explicit Reader(std::string_view data) : data_(data) {}
  bool empty() const { return pos_ == data_.size(); }
  // The next TLV of any one-byte tag; false when it is malformed or runs past the end.
  bool Next(uint8_t& tag, std::string_view& content);
  // The next TLV, which must carry the given tag.
  bool Expect(uint8_t tag, std::string_view& content);
  bool Integer(int64_t& v);

 private:
  std::string_view data_;
  size_t pos_ = 0;
};

// The value of INTEGER content (1-8 octets, two's complement); false when it is empty, longer
// than 8 octets or not minimal.
bool DecodeInteger(std::string_view content, int64_t& v);
// OID content; false when an arc overflows 32 bits, a subidentifier is unterminated or padded, or
// there are more than 128 arcs.
bool DecodeOID(std::string_view content, OID& oid);

// A TLV with the given tag around content.
inline std::string Encode(uint8_t tag, std::string_view content) { return sdk::EncodeTLV(tag, content); }
inline std::string Encode(const Value& v) { return sdk::EncodeTLV(v.tag, v.content); }
std::string EncodeInteger(int64_t v);

}  // namespace snmp

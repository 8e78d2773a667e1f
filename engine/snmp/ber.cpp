#include "snmp/ber.h"

namespace snmp {

std::string FormatOID(const OID& oid) {
  std::string out;
  for (size_t i = 0; i < oid.size(); ++i) {
    if (i > 0) out += '.';
    out += std::to_string(oid[i]);
  }
  return out;
}

Value Value::Integer(int64_t v) {
  std::string c;
  // Minimal two's complement: drop leading octets that only repeat the sign.
  for (int shift = 56; shift > 0; shift -= 8) {
    const int64_t high = v >> shift;
    const bool next_sign = (v >> (shift - 1)) & 1;
    if (c.empty() && ((high == 0 && !next_sign) || (high == -1 && next_sign))) continue;
    c += static_cast<char>(v >> shift);
  }
  c += static_cast<char>(v);
  return Value{tag::kInteger, c};
}

Value Value::Unsigned(uint8_t t, uint32_t v) {
  Value out = Integer(static_cast<int64_t>(v));
  out.tag = t;
  return out;
}

Value Value::Octets(std::string_view s) { return Value{tag::kOctetString, std::string(s)}; }

Value Value::ObjectID(const OID& oid) {
  std::string c;
  const auto put = [&c](uint64_t arc) {
    char buf[10];
    int n = 0;
    do {
      buf[n++] = static_cast<char>(arc & 0x7F);
      arc >>= 7;
    } while (arc > 0);
    while (n-- > 0) c += static_cast<char>(buf[n] | (n > 0 ? 0x80 : 0));
  };
  if (oid.size() >= 2) {
    put(uint64_t{oid[0]} * 40 + oid[1]);
    for (size_t i = 2; i < oid.size(); ++i) put(oid[i]);
  }
  return Value{tag::kOID, c};
}

bool Reader::Next(uint8_t& t, std::string_view& content) {
  if (data_.size() - pos_ < 2) return false;
  t = static_cast<uint8_t>(data_[pos_]);
  // High tag numbers never occur in SNMP.
  if ((t & 0x1F) == 0x1F) return false;
  size_t p = pos_ + 1;
  size_t len = static_cast<uint8_t>(data_[p++]);
  if (len & 0x80) {
    const size_t octets = len & 0x7F;
    // Indefinite lengths and lengths past 4 octets are not BER that SNMP allows.
    if (octets == 0 || octets > 4 || data_.size() - p < octets) return false;
    len = 0;
    for (size_t i = 0; i < octets; ++i) len = len << 8 | static_cast<uint8_t>(data_[p++]);
  }
  if (data_.size() - p < len) return false;
  content = data_.substr(p, len);
  pos_ = p + len;
  return true;
}

bool Reader::Expect(uint8_t want, std::string_view& content) {
  uint8_t t;
  const size_t at = pos_;
  if (!Next(t, content)) return false;
  if (t != want) {
    pos_ = at;
    return false;
  }
  return true;
}

bool Reader::Integer(int64_t& v) {
  std::string_view c;
  return Expect(tag::kInteger, c) && DecodeInteger(c, v);
}

bool DecodeInteger(std::string_view c, int64_t& v) {
  if (c.empty() || c.size() > 8) return false;
  uint64_t u = static_cast<uint8_t>(c[0]) & 0x80 ? ~uint64_t{0} : 0;
  for (unsigned char b : c) u = u << 8 | b;
  v = static_cast<int64_t>(u);
  return true;
}

bool DecodeOID(std::string_view c, OID& oid) {
  oid.clear();
  uint64_t arc = 0;
  bool first = true, in_arc = false;
  for (unsigned char b : c) {
    if (!in_arc && b == 0x80) return false;
    arc = arc << 7 | (b & 0x7F);
    if (arc > 0xFFFFFFFFu + uint64_t{80}) return false;
    in_arc = b & 0x80;
    if (in_arc) continue;
    if (first) {
      const uint32_t top = arc < 40 ? 0 : arc < 80 ? 1 : 2;
      if (arc - uint64_t{top} * 40 > 0xFFFFFFFFu) return false;
      oid.push_back(top);
      oid.push_back(static_cast<uint32_t>(arc - uint64_t{top} * 40));
      first = false;
    } else {
      if (arc > 0xFFFFFFFFu) return false;
      oid.push_back(static_cast<uint32_t>(arc));
    }
    if (oid.size() > 128) return false;
    arc = 0;
  }
  return !in_arc && !oid.empty();
}

std::string EncodeInteger(int64_t v) { return Encode(Value::Integer(v)); }

}  // namespace snmp

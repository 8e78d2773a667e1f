#include "snmp/message.h"

namespace snmp {

std::string Parse(std::string_view datagram, Message& m) {
  if (datagram.size() > kMaxDatagram) return "datagram exceeds 2048 bytes";
  Reader outer(datagram);
  std::string_view body;
  if (!outer.Expect(tag::kSequence, body) || !outer.empty()) return "message is not one BER sequence";
  Reader r(body);
  int64_t version;
  if (!r.Integer(version)) return "missing version";
  m.version = version;
  if (version != kVersion1 && version != kVersion2c) return "unsupported version";
  std::string_view community;
  if (!r.Expect(tag::kOctetString, community)) return "missing community";
  if (community.size() > kMaxCommunity) return "community exceeds 128 bytes";
  m.community = std::string(community);
  uint8_t type;
  std::string_view pdu_body;
  if (!r.Next(type, pdu_body)) return "missing PDU";
  m.pdu = type;
  if (type != pdu::kGet && type != pdu::kGetNext && type != pdu::kSet && type != pdu::kGetBulk) {
    return "unsupported PDU type";
  }
  if (type == pdu::kGetBulk && version == kVersion1) return "GETBULK requires SNMPv2c";
  if (!r.empty()) return "trailing data after the PDU";
  Reader p(pdu_body);
  if (!p.Integer(m.request_id) || m.request_id < INT32_MIN || m.request_id > INT32_MAX) return "invalid request id";
  if (!p.Integer(m.field1) || !p.Integer(m.field2)) return "invalid PDU header";
  std::string_view list;
  if (!p.Expect(tag::kSequence, list) || !p.empty()) return "invalid variable bindings";
  Reader vb(list);
  while (!vb.empty()) {
    if (m.bindings.size() == kMaxBindings) return "more than 16 variable bindings";
    std::string_view entry, oid_content, value;
    uint8_t value_tag;
    if (!vb.Expect(tag::kSequence, entry)) return "invalid variable binding";
    Reader e(entry);
    VarBind b;
    if (!e.Expect(tag::kOID, oid_content) || !DecodeOID(oid_content, b.oid)) return "invalid object identifier";
    if (!e.Next(value_tag, value) || !e.empty()) return "invalid variable binding value";
    b.value = Value{value_tag, std::string(value)};
    m.bindings.push_back(std::move(b));
  }
  return "";
}

std::string EncodeResponse(const Message& req, int64_t error_status, int64_t error_index,
                           const std::vector<VarBind>& bindings) {
  std::string list;
  for (const VarBind& b : bindings) list += Encode(tag::kSequence, Encode(Value::ObjectID(b.oid)) + Encode(b.value));
  const std::string pdu = EncodeInteger(req.request_id) + EncodeInteger(error_status) + EncodeInteger(error_index) +
                          Encode(tag::kSequence, list);
  return Encode(tag::kSequence, EncodeInteger(req.version) + Encode(tag::kOctetString, req.community) +
                                    Encode(pdu::kResponse, pdu));
}

}  // namespace snmp

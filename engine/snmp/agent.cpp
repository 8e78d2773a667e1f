#include "snmp/agent.h"

#include <algorithm>

#include "sdk/encoding.h"
#include "sdk/event.h"
#include "sdk/expected.h"
#include "sdk/front.h"
#include "sdk/text.h"
#include "snmp/message.h"
#include "snmp/mib.h"

namespace snmp {
namespace {

constexpr int64_t kNoSuchName = 2;
constexpr int64_t kTooBig = 1;
constexpr int64_t kNotWritable = 17;
constexpr size_t kMaxReply = 1200;
constexpr int64_t kMaxRepetitions = 32;
constexpr size_t kMaxBulkBindings = 64;

std::string Hex2(uint8_t v) { return sdk::HexEncode(std::string(1, static_cast<char>(v))); }

sdk::expected<Settings, std::string> ReadSettings(const sdk::StringMap& persona) {
  Settings s;
  struct Key {
    const char* name;
    std::string* out;
    size_t max;
  };
  const Key keys[] = {
      {"deviceType", &s.device_type, 16},  {"authentication", &s.authentication, 16},
      {"community", &s.community, 128},    {"hostname", &s.hostname, 128},
      {"description", &s.description, 256}, {"location", &s.location, 128},
      {"contact", &s.contact, 128},
  };
  for (const Key& k : keys) {
    const std::string_view v = persona.Get(k.name);
    const bool clean = std::none_of(v.begin(), v.end(), [](char c) { return c == '\0' || c == '\r' || c == '\n'; });
    if (v.size() > k.max || !sdk::ValidUTF8(v) || !clean) return sdk::unexpected("invalid " + std::string(k.name) + " setting");
    *k.out = std::string(v);
  }
  if (s.device_type.empty()) s.device_type = "router";
  if (s.device_type != "router" && s.device_type != "printer" && s.device_type != "nas") {
    return sdk::unexpected(std::string("deviceType must be router, printer or nas"));
  }
  if (s.authentication.empty()) s.authentication = "observe";
  if (s.authentication != "observe" && s.authentication != "configured") {
    return sdk::unexpected(std::string("authentication must be observe or configured"));
  }
  if (s.community.empty()) s.community = "public";
  if (s.hostname.empty()) s.hostname = "home-" + s.device_type;
  if (s.description.empty()) s.description = "Linux home-" + s.device_type + " 5.15.0";
  if (s.location.empty()) s.location = "Home network";
  if (s.contact.empty()) s.contact = "Administrator";
  return s;
}

std::string RenderValue(const Value& v) {
  int64_t i;
  OID oid;
  if (v.tag == tag::kInteger && DecodeInteger(v.content, i)) return "INTEGER " + std::to_string(i);
  if (v.tag == tag::kOctetString) return "OCTET STRING " + sdk::Quote(v.content);
  if (v.tag == tag::kNull && v.content.empty()) return "NULL";
  if (v.tag == tag::kOID && DecodeOID(v.content, oid)) return "OID " + FormatOID(oid);
  return "type=0x" + Hex2(v.tag) + " hex=" + sdk::HexEncode(v.content);
}

bool Under(const OID& oid, const OID& prefix, size_t extra) {
  return oid.size() == prefix.size() + extra && std::equal(prefix.begin(), prefix.end(), oid.begin());
}

struct Verdict {
  const char* detection;
  const char* summary;
};

Verdict ClassifySet(const Message& m) {
  const OID admin_status = {1, 3, 6, 1, 2, 1, 2, 2, 1, 7};
  const OID extension = {1, 3, 6, 1, 4, 1, 8072, 1, 3, 2, 2, 1};
  for (const VarBind& b : m.bindings) {
    int64_t v;
    if (Under(b.oid, admin_status, 1) && b.value.tag == tag::kInteger && DecodeInteger(b.value.content, v) &&
        (v == 2 || v == 3)) {
      return {"risk.disruption", "Attempted to disable or test a network interface through SNMP"};
    }
  }
  for (const VarBind& b : m.bindings) {
    if (b.oid.size() > extension.size() && std::equal(extension.begin(), extension.end(), b.oid.begin())) {
      return {"risk.execution", "Attempted to configure or run an SNMP extension command"};
    }
  }
  return {"access.interaction", "Attempted to change device settings through SNMP"};
}

struct Reply {
  int64_t error_status = 0;
  int64_t error_index = 0;
  std::vector<VarBind> bindings;
};

VarBind NextOf(const MIB& mib, const OID& oid) {
  if (const Object* o = mib.Next(oid)) return {o->oid, o->value};
  return {oid, Value::Empty(tag::kEndOfMibView)};
}

Reply Get(const MIB& mib, const Message& m) {
  Reply r;
  for (size_t i = 0; i < m.bindings.size(); ++i) {
    const OID& oid = m.bindings[i].oid;
    if (const Object* o = mib.Find(oid)) {
      r.bindings.push_back({oid, o->value});
    } else if (m.version == kVersion1) {
      return {kNoSuchName, static_cast<int64_t>(i + 1), m.bindings};
    } else {
      r.bindings.push_back({oid, Value::Empty(mib.HasSibling(oid) ? tag::kNoSuchInstance : tag::kNoSuchObject)});
    }
  }
  return r;
}

Reply GetNext(const MIB& mib, const Message& m) {
  Reply r;
  for (size_t i = 0; i < m.bindings.size(); ++i) {
    VarBind b = NextOf(mib, m.bindings[i].oid);
    if (b.value.tag == tag::kEndOfMibView && m.version == kVersion1) {
      return {kNoSuchName, static_cast<int64_t>(i + 1), m.bindings};
    }
    r.bindings.push_back(std::move(b));
  }
  return r;
}

// Bindings are added while the whole reply stays within limit; the rest are left out.
Reply GetBulk(const MIB& mib, const Message& m, size_t limit) {
  Reply r;
  const size_t count = m.bindings.size();
  const size_t non_repeaters = static_cast<size_t>(std::clamp<int64_t>(m.field1, 0, static_cast<int64_t>(count)));
  const int64_t repetitions = std::clamp<int64_t>(m.field2, 0, kMaxRepetitions);
  const auto add = [&](VarBind b) {
    if (r.bindings.size() == kMaxBulkBindings) return false;
    r.bindings.push_back(std::move(b));
    if (EncodeResponse(m, 0, 0, r.bindings).size() > limit) {
      r.bindings.pop_back();
      return false;
    }
    return true;
  };
  for (size_t i = 0; i < non_repeaters; ++i) {
    if (!add(NextOf(mib, m.bindings[i].oid))) return r;
  }
  std::vector<OID> cursor;
  for (size_t i = non_repeaters; i < count; ++i) cursor.push_back(m.bindings[i].oid);
  for (int64_t round = 0; round < repetitions && !cursor.empty(); ++round) {
    bool all_ended = true;
    for (OID& oid : cursor) {
      VarBind b = NextOf(mib, oid);
      if (b.value.tag != tag::kEndOfMibView) all_ended = false;
      oid = b.oid;
      if (!add(std::move(b))) return r;
    }
    if (all_ended) break;
  }
  return r;
}

const char* PDUName(uint8_t type) {
  switch (type) {
    case pdu::kGet: return "GET";
    case pdu::kGetNext: return "GETNEXT";
    case pdu::kGetBulk: return "GETBULK";
    default: return "SET";
  }
}

sdk::Output Datagram(const sdk::Input& in) {
  sdk::Output out;
  auto settings = ReadSettings(in.persona);
  if (!settings) {
    out.events.push_back(sdk::NewEvent("protocol.unsupported", "configuration", "SNMP decoy configuration needs attention",
                                       settings.error()));
    out.close = true;
    return out;
  }
  Message m;
  if (const std::string err = Parse(in.data, m); !err.empty()) {
    std::string evidence = "datagram_bytes=" + std::to_string(in.data.size()) + "; " + err;
    if (m.version >= 0) evidence += "; version=" + std::to_string(m.version);
    if (m.pdu != 0) evidence += "; pdu=0x" + Hex2(m.pdu) + "; no response sent";
    out.events.push_back(sdk::NewEvent("protocol.unsupported", "protocol", "Unsupported SNMP message", evidence));
    return out;
  }

  const bool set = m.pdu == pdu::kSet;
  Verdict verdict = set                       ? ClassifySet(m)
                    : m.community == "public" ? Verdict{"service.probe", "Requested device information through SNMP"}
                                              : Verdict{"access.authentication",
                                                        "Queried device information using an SNMP community"};
  const bool accepted = settings->authentication == "observe" || sdk::ConstantTimeEqual(m.community, settings->community);
  if (!accepted && !set) verdict = {"access.authentication", "SNMP access attempted with an unrecognized community"};

  std::string evidence = std::string("SNMPv") + (m.version == kVersion1 ? "1" : "2c") + " " + PDUName(m.pdu) +
                         " request_id=" + std::to_string(m.request_id) + " community_token=" + sdk::Quote(m.community);
  if (m.pdu == pdu::kGetBulk) {
    evidence += " non_repeaters=" + std::to_string(m.field1) + " max_repetitions=" + std::to_string(m.field2);
  }
  for (const VarBind& b : m.bindings) {
    evidence += "\noid=" + FormatOID(b.oid);
    if (set) evidence += " value=" + RenderValue(b.value);
  }

  if (!accepted) {
    evidence += "\nresult=community rejected; no response";
  } else {
    const size_t limit = std::min(4 * in.data.size(), kMaxReply);
    const MIB mib(*settings, in);
    Reply r;
    switch (m.pdu) {
      case pdu::kGet: r = Get(mib, m); break;
      case pdu::kGetNext: r = GetNext(mib, m); break;
      case pdu::kGetBulk: r = GetBulk(mib, m, limit); break;
      default:
        r = {m.version == kVersion1 ? kNoSuchName : kNotWritable, 1, m.bindings};
        evidence += "; read-only decoy; no settings changed";
    }
    std::string reply = EncodeResponse(m, r.error_status, r.error_index, r.bindings);
    if (reply.size() > limit) {
      r.error_status = kTooBig;
      reply = EncodeResponse(m, kTooBig, 0, {});
      if (reply.size() > limit) reply.clear();
    }
    out.data = reply;
    evidence += "\nresponse_bytes=" + std::to_string(reply.size()) + " error_status=" + std::to_string(r.error_status);
  }
  const char* kind = set ? "configuration"
                     : std::string_view(verdict.detection) == "access.authentication" ? "authentication"
                                                                                      : "query";
  out.events.push_back(sdk::NewEvent(verdict.detection, kind, verdict.summary, evidence));
  return out;
}

}  // namespace

sdk::Output Step(const sdk::Input& in) {
  if (std::optional<sdk::Output> answer = sdk::Resume(in)) return std::move(*answer);
  if (in.kind != sdk::kCallDatagram) {
    sdk::Output out;
    out.close = true;
    return out;
  }
  return Datagram(in);
}

}  // namespace snmp

#include "snmp/agent.h"

#include <gtest/gtest.h>

#include "sdk/clock.h"
#include "testkit/call.h"
#include "testkit/clock.h"
#include "snmp/message.h"

namespace snmp {
namespace {

const OID kSysDescr = {1, 3, 6, 1, 2, 1, 1, 1, 0};
const OID kSysName = {1, 3, 6, 1, 2, 1, 1, 5, 0};
const OID kAdminStatus1 = {1, 3, 6, 1, 2, 1, 2, 2, 1, 7, 1};

std::string Request(int64_t version, std::string_view community, uint8_t type, int64_t f1, int64_t f2,
                    const std::vector<VarBind>& bindings, int64_t request_id = 7) {
  std::string list;
  for (const VarBind& b : bindings) list += Encode(tag::kSequence, Encode(Value::ObjectID(b.oid)) + Encode(b.value));
  return Encode(tag::kSequence, EncodeInteger(version) + Encode(tag::kOctetString, community) +
                                    Encode(type, EncodeInteger(request_id) + EncodeInteger(f1) + EncodeInteger(f2) +
                                                     Encode(tag::kSequence, list)));
}

std::vector<VarBind> Oids(std::initializer_list<OID> oids) {
  std::vector<VarBind> out;
  for (const OID& o : oids) out.push_back({o, Value::Empty(tag::kNull)});
  return out;
}

struct Response {
  int64_t version = -1, request_id = 0, error_status = -1, error_index = -1;
  std::string community;
  std::vector<VarBind> bindings;
};

// Reads a GetResponse; fails the test when it is not one.
Response ReadResponse(std::string_view data) {
  Response r;
  Reader outer(data);
  std::string_view body, community, pdu, list;
  uint8_t type;
  EXPECT_TRUE(outer.Expect(tag::kSequence, body));
  Reader m(body);
  EXPECT_TRUE(m.Integer(r.version));
  EXPECT_TRUE(m.Expect(tag::kOctetString, community));
  r.community = std::string(community);
  EXPECT_TRUE(m.Next(type, pdu));
  EXPECT_EQ(type, pdu::kResponse);
  Reader p(pdu);
  EXPECT_TRUE(p.Integer(r.request_id) && p.Integer(r.error_status) && p.Integer(r.error_index));
  EXPECT_TRUE(p.Expect(tag::kSequence, list));
  Reader vb(list);
  while (!vb.empty()) {
    std::string_view entry, oid, value;
    uint8_t vt;
    if (!vb.Expect(tag::kSequence, entry)) break;
    Reader e(entry);
    VarBind b;
    EXPECT_TRUE(e.Expect(tag::kOID, oid) && DecodeOID(oid, b.oid) && e.Next(vt, value));
    b.value = Value{vt, std::string(value)};
    r.bindings.push_back(b);
  }
  return r;
}

sdk::Output Send(std::string datagram, sdk::StringMap persona = {}) {
  sdk::Input in;
  in.kind = sdk::kCallDatagram;
  in.persona = std::move(persona);
  in.data = std::move(datagram);
  return testkit::Call(Step, in);
}

TEST(SNMPAgent, AnswersGetRequestsFromTheMIB) {
  sdk::Output out = Send(Request(kVersion1, "public", pdu::kGet, 0, 0, Oids({kSysName})), {{"hostname", "gw-attic"}});
  Response r = ReadResponse(out.data);
  EXPECT_EQ(r.version, kVersion1);
  EXPECT_EQ(r.request_id, 7);
  EXPECT_EQ(r.community, "public");
  ASSERT_EQ(r.bindings.size(), 1u);
  EXPECT_EQ(r.bindings[0].value.content, "gw-attic");
  ASSERT_EQ(out.events.size(), 1u);
  EXPECT_EQ(out.events[0], sdk::NewEvent("service.probe", "query", "Requested device information through SNMP",
                                         "SNMPv1 GET request_id=7 community_token=\"public\"\noid=1.3.6.1.2.1.1.5.0\n"
                                         "response_bytes=" + std::to_string(out.data.size()) + " error_status=0"));

  // Missing objects: an unknown instance of a known column or scalar group, an unknown object,
  // and SNMPv1's error for either.
  r = ReadResponse(Send(Request(kVersion2c, "public", pdu::kGet, 0, 0,
                                Oids({{1, 3, 6, 1, 2, 1, 1, 5, 1}, {1, 3, 6, 1, 2, 1, 99}, kSysDescr})))
                       .data);
  ASSERT_EQ(r.bindings.size(), 3u);
  EXPECT_EQ(r.bindings[0].value.tag, tag::kNoSuchInstance);
  EXPECT_EQ(r.bindings[1].value.tag, tag::kNoSuchObject);
  EXPECT_EQ(r.bindings[2].value.content, "Linux home-router 5.15.0");
  r = ReadResponse(Send(Request(kVersion1, "public", pdu::kGet, 0, 0, Oids({kSysDescr, {1, 3, 6, 1, 2, 1, 99}}))).data);
  EXPECT_EQ(r.error_status, 2);
  EXPECT_EQ(r.error_index, 2);
}

// Walks the tree with GETNEXT as snmpwalk does, returning the OIDs seen.
std::vector<OID> Walk(int64_t version, sdk::StringMap persona, Response& last) {
  std::vector<OID> seen;
  OID at = {1, 3, 6, 1, 2, 1};
  for (int i = 0; i < 200; ++i) {
    last = ReadResponse(Send(Request(version, "public", pdu::kGetNext, 0, 0, Oids({at})), persona).data);
    if (last.error_status != 0 || last.bindings.empty() || last.bindings[0].value.tag == tag::kEndOfMibView) break;
    at = last.bindings[0].oid;
    seen.push_back(at);
  }
  return seen;
}

TEST(SNMPAgent, UptimesGrowFromTheAgentsBoot) {
  testkit::ManualClock clock(int64_t{1800000000} * sdk::kNanosPerSecond);
  const OID sys_uptime = {1, 3, 6, 1, 2, 1, 1, 3, 0}, host_uptime = {1, 3, 6, 1, 2, 1, 25, 1, 1, 0};
  const sdk::StringMap persona = {{"identity", "installation/snmp"}};
  sdk::Input in;
  in.persona = persona;
  const auto ticks = [&] {
    const Response r =
        ReadResponse(Send(Request(kVersion2c, "public", pdu::kGet, 0, 0, Oids({sys_uptime, host_uptime})), persona).data);
    EXPECT_EQ(r.bindings.size(), 2u);
    std::vector<uint64_t> out;
    for (const VarBind& b : r.bindings) {
      EXPECT_EQ(b.value.tag, tag::kTimeTicks);
      uint64_t v = 0;
      for (unsigned char c : b.value.content) v = v << 8 | c;
      out.push_back(v);
    }
    return out;
  };
  const std::vector<uint64_t> first = ticks();
  EXPECT_EQ(first, (std::vector<uint64_t>{static_cast<uint64_t>(sdk::UptimeNanos(in) / 10000000), first[0]}));
  clock.Advance(2 * sdk::kNanosPerSecond);
  EXPECT_EQ(ticks(), (std::vector<uint64_t>{first[0] + 200, first[0] + 200}));
}

uint64_t Unsigned(const Value& v) {
  uint64_t n = 0;
  for (unsigned char c : v.content) n = n << 8 | c;
  return n;
}

// Each decoy's interfaces have addresses of their own, and their traffic counters grow with the
// uptime: ifInOctets, ifInUcastPkts, ifInNUcastPkts, ifOutOctets, ifOutUcastPkts, ifOutNUcastPkts.
TEST(SNMPAgent, InterfacesHaveAddressesOfTheirOwnAndCountersThatGrow) {
  testkit::ManualClock clock(int64_t{1800000000} * sdk::kNanosPerSecond);
  const auto column = [](uint32_t c, uint32_t n) { return OID{1, 3, 6, 1, 2, 1, 2, 2, 1, c, n}; };
  const auto get = [&](const sdk::StringMap& persona, std::initializer_list<OID> oids) {
    return ReadResponse(Send(Request(kVersion2c, "public", pdu::kGet, 0, 0, Oids(oids)), persona).data).bindings;
  };
  const sdk::StringMap one = {{"identity", "installation-1/snmp"}}, two = {{"identity", "installation-2/snmp"}};
  const std::vector<VarBind> macs = get(one, {column(6, 1), column(6, 2)});
  ASSERT_EQ(macs.size(), 2u);
  const std::string first = macs[0].value.content, second = macs[1].value.content;
  ASSERT_EQ(first.size(), 6u);
  EXPECT_EQ(first[0], '\x02');
  EXPECT_EQ(second.substr(0, 5), first.substr(0, 5));
  EXPECT_EQ(static_cast<uint8_t>(second[5]), static_cast<uint8_t>(first[5] + 1));
  EXPECT_NE(get(two, {column(6, 1)})[0].value.content, first);

  const std::initializer_list<OID> counters = {column(10, 1), column(11, 1), column(12, 1),
                                               column(16, 1), column(17, 1), column(18, 1)};
  const std::vector<VarBind> before = get(one, counters);
  clock.Advance(int64_t{120} * sdk::kNanosPerSecond);
  const std::vector<VarBind> after = get(one, counters);
  ASSERT_EQ(before.size(), 6u);
  ASSERT_EQ(after.size(), 6u);
  for (size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(after[i].value.tag, tag::kCounter32);
    EXPECT_GT(Unsigned(after[i].value), Unsigned(before[i].value)) << FormatOID(after[i].oid);
  }
  // Two minutes at 2 to 50 kB a second inward, less outward.
  const uint64_t in = Unsigned(after[0].value) - Unsigned(before[0].value);
  const uint64_t out = Unsigned(after[3].value) - Unsigned(before[3].value);
  EXPECT_GE(in, 120u * 2000);
  EXPECT_LE(in, 120u * 50000);
  EXPECT_LT(out, in);
  EXPECT_NE(get(two, {column(10, 1)})[0].value.content, after[0].value.content);
}

TEST(SNMPAgent, WalksTheTreeOfEachDeviceType) {
  const struct {
    const char* type;
    size_t objects;
    OID device_type;
  } cases[] = {
      // 7 system + ifNumber + 22 columns per interface + 2 ip + 4 host scalars + 5 device columns.
      {"router", 7 + 1 + 44 + 2 + 4 + 5, {1, 3, 6, 1, 2, 1, 25, 3, 1, 4}},
      {"printer", 7 + 1 + 22 + 2 + 4 + 5 + 2, {1, 3, 6, 1, 2, 1, 25, 3, 1, 5}},
      {"nas", 7 + 1 + 22 + 2 + 4 + 7 + 5, {1, 3, 6, 1, 2, 1, 25, 3, 1, 6}},
  };
  for (const auto& c : cases) {
    Response last;
    const std::vector<OID> seen = Walk(kVersion2c, {{"deviceType", c.type}}, last);
    EXPECT_EQ(seen.size(), c.objects) << c.type;
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end())) << c.type;
    ASSERT_EQ(last.bindings.size(), 1u);
    EXPECT_EQ(last.bindings[0].value.tag, tag::kEndOfMibView) << c.type;
    const Response type = ReadResponse(
        Send(Request(kVersion2c, "public", pdu::kGet, 0, 0, Oids({{1, 3, 6, 1, 2, 1, 25, 3, 2, 1, 2, 1}})),
             {{"deviceType", c.type}})
            .data);
    ASSERT_EQ(type.bindings.size(), 1u);
    EXPECT_EQ(type.bindings[0].value.content, Value::ObjectID(c.device_type).content) << c.type;
  }
  Response last;
  EXPECT_EQ(Walk(kVersion1, {}, last).size(), 63u);
  EXPECT_EQ(last.error_status, 2);
}

TEST(SNMPAgent, GetBulkStaysWithinItsBounds) {
  const std::string request = Request(kVersion2c, "public", pdu::kGetBulk, 0, 100, Oids({{1, 3, 6, 1, 2, 1, 2}}));
  const sdk::Output out = Send(request);
  const Response r = ReadResponse(out.data);
  EXPECT_EQ(r.error_status, 0);
  EXPECT_GT(r.bindings.size(), 0u);
  EXPECT_LE(r.bindings.size(), 32u);  // max-repetitions is capped at 32 rounds
  EXPECT_LE(out.data.size(), 4 * request.size());
  EXPECT_NE(out.events[0].evidence.find(" non_repeaters=0 max_repetitions=100"), std::string::npos);

  // Four repeaters of 32 rounds would be 128 bindings: at most 64, and never above 1200 bytes.
  const std::string wide = Request(kVersion2c, "public", pdu::kGetBulk, 1, 100,
                                   Oids({kSysDescr, {1, 3}, {1, 3, 6}, {1, 3, 6, 1}, {1, 3, 6, 1, 2}}), 9);
  const sdk::Output big = Send(wide, {{"description", "x"}});
  const Response b = ReadResponse(big.data);
  EXPECT_LE(b.bindings.size(), 64u);
  EXPECT_LE(big.data.size(), std::min<size_t>(1200, 4 * wide.size()));
}

TEST(SNMPAgent, RefusesEverySetAndRatesItByTarget) {
  const struct {
    int64_t version;
    VarBind binding;
    const char* detection;
    int64_t error_status;
    const char* value_text;
  } cases[] = {
      {kVersion2c, {kAdminStatus1, Value::Integer(2)}, "risk.disruption", 17, "INTEGER 2"},
      {kVersion1, {kAdminStatus1, Value::Integer(3)}, "risk.disruption", 2, "INTEGER 3"},
      {kVersion2c, {kAdminStatus1, Value::Integer(1)}, "access.interaction", 17, "INTEGER 1"},
      {kVersion2c, {{1, 3, 6, 1, 4, 1, 8072, 1, 3, 2, 2, 1, 2, 4, 116, 101, 115, 116}, Value::Octets("/bin/sh\n")},
       "risk.execution", 17, "OCTET STRING \"/bin/sh\\n\""},
      {kVersion2c, {kSysName, Value::ObjectID({1, 3, 6})}, "access.interaction", 17, "OID 1.3.6"},
      {kVersion2c, {kSysName, Value{tag::kTimeTicks, "\x01"}}, "access.interaction", 17, "type=0x43 hex=01"},
  };
  for (const auto& c : cases) {
    const sdk::Output out = Send(Request(c.version, "private", pdu::kSet, 0, 0, {c.binding}));
    const Response r = ReadResponse(out.data);
    EXPECT_EQ(r.error_status, c.error_status) << c.value_text;
    EXPECT_EQ(r.error_index, 1);
    ASSERT_EQ(out.events.size(), 1u);
    EXPECT_EQ(out.events[0].detection, c.detection) << c.value_text;
    EXPECT_EQ(out.events[0].kind, "configuration");
    EXPECT_NE(out.events[0].evidence.find(std::string(" value=") + c.value_text + "; read-only decoy; no settings changed\n"),
              std::string::npos)
        << out.events[0].evidence;
  }
}

TEST(SNMPAgent, ConfiguredCommunityGatesEveryReply) {
  const sdk::StringMap persona = {{"authentication", "configured"}, {"community", "s3cret"}};
  sdk::Output out = Send(Request(kVersion2c, "public", pdu::kGet, 0, 0, Oids({kSysName})), persona);
  EXPECT_TRUE(out.data.empty());
  ASSERT_EQ(out.events.size(), 1u);
  EXPECT_EQ(out.events[0].detection, "access.authentication");
  EXPECT_EQ(out.events[0].kind, "authentication");
  EXPECT_EQ(out.events[0].summary, "SNMP access attempted with an unrecognized community");
  EXPECT_TRUE(out.events[0].evidence.ends_with("\nresult=community rejected; no response"));

  out = Send(Request(kVersion2c, "public", pdu::kSet, 0, 0, {{kAdminStatus1, Value::Integer(2)}}), persona);
  EXPECT_TRUE(out.data.empty());
  EXPECT_EQ(out.events[0].detection, "risk.disruption");

  out = Send(Request(kVersion2c, "s3cret", pdu::kGet, 0, 0, Oids({kSysName})), persona);
  EXPECT_EQ(ReadResponse(out.data).bindings.size(), 1u);
  EXPECT_EQ(out.events[0].summary, "Queried device information using an SNMP community");
}

TEST(SNMPAgent, OversizedRepliesBecomeTooBig) {
  std::vector<VarBind> many(16, VarBind{kSysDescr, Value::Empty(tag::kNull)});
  const sdk::Output out = Send(Request(kVersion2c, "public", pdu::kGet, 0, 0, many), {{"description", std::string(256, 'd')}});
  const Response r = ReadResponse(out.data);
  EXPECT_EQ(r.error_status, 1);
  EXPECT_TRUE(r.bindings.empty());
  EXPECT_TRUE(out.events[0].evidence.ends_with(" error_status=1"));
}

TEST(SNMPAgent, UnsupportedMessagesAreReportedAndUnanswered) {
  const std::string v3 = Encode(tag::kSequence, EncodeInteger(3) + Encode(tag::kSequence, EncodeInteger(1)));
  const struct {
    std::string datagram;
    std::string evidence;
  } cases[] = {
      {Request(kVersion1, "public", pdu::kGetBulk, 0, 10, Oids({kSysName})),
       "GETBULK requires SNMPv2c; version=0; pdu=0xa5; no response sent"},
      {v3, "unsupported version; version=3"},
      {Request(kVersion2c, "public", 0xA4, 0, 0, Oids({kSysName})), "unsupported PDU type; version=1; pdu=0xa4; no response sent"},
      {Request(kVersion2c, std::string(129, 'c'), pdu::kGet, 0, 0, Oids({kSysName})), "community exceeds 128 bytes; version=1"},
      {Request(kVersion2c, "public", pdu::kGet, 0, 0, std::vector<VarBind>(17, {kSysName, Value::Empty(tag::kNull)})),
       "more than 16 variable bindings; version=1; pdu=0xa0; no response sent"},
      {"\x30\x84\xff\xff\xff\xff", "message is not one BER sequence"},
      {std::string(2049, '\x30'), "datagram exceeds 2048 bytes"},
  };
  for (const auto& c : cases) {
    const sdk::Output out = Send(c.datagram);
    EXPECT_TRUE(out.data.empty()) << c.evidence;
    ASSERT_EQ(out.events.size(), 1u);
    EXPECT_EQ(out.events[0], sdk::NewEvent("protocol.unsupported", "protocol", "Unsupported SNMP message",
                                           "datagram_bytes=" + std::to_string(c.datagram.size()) + "; " + c.evidence));
  }
}

TEST(SNMPAgent, CallKindsAndSettings) {
  sdk::Input test;
  test.kind = sdk::kCallTest;
  EXPECT_EQ(testkit::Call(Step, test), sdk::Output{});
  sdk::Input data;
  data.kind = sdk::kCallData;
  EXPECT_TRUE(testkit::Call(Step, data).close);

  const std::string get = Request(kVersion2c, "public", pdu::kGet, 0, 0, Oids({kSysName}));
  const struct {
    sdk::StringMap persona;
    const char* error;
  } cases[] = {
      {{{"deviceType", "toaster"}}, "deviceType must be router, printer or nas"},
      {{{"authentication", "none"}}, "authentication must be observe or configured"},
      {{{"hostname", "a\nb"}}, "invalid hostname setting"},
      {{{"description", std::string(257, 'd')}}, "invalid description setting"},
      {{{"location", std::string("a\0b", 3)}}, "invalid location setting"},
  };
  for (const auto& c : cases) {
    const sdk::Output out = Send(get, c.persona);
    EXPECT_TRUE(out.close);
    EXPECT_TRUE(out.data.empty());
    ASSERT_EQ(out.events.size(), 1u);
    EXPECT_EQ(out.events[0], sdk::NewEvent("protocol.unsupported", "configuration",
                                           "SNMP decoy configuration needs attention", c.error));
  }
}

}  // namespace
}  // namespace snmp

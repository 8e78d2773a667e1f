#include <gtest/gtest.h>

#include "core/network/network.h"

namespace core {
namespace {

TEST(MAC, CanonicalForm) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"0:1A:2b:3:4:5", "00:1a:2b:03:04:05"},
      {" 00-1A-2B-3C-4D-5E\n", "00:1a:2b:3c:4d:5e"},
      {"001a.2b3c.4d5e", "00:1a:2b:3c:4d:5e"},
      {"02:00:00:00:00:01", "02:00:00:00:00:01"},
      {"01:00:5e:00:00:01", ""},
      {"ff:ff:ff:ff:ff:ff", ""},
      {"00:00:00:00:00:00", ""},
      {"00:1a:2b:3c:4d", ""},
      {"00:1a:2b:3c:4d:5e:6f:70", ""},
      {"00-1a:2b-3c:4d-5e", ""},
      {"0-1a-2b-3c-4d-5e", ""},
      {"00:1g:2b:3c:4d:5e", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(CanonicalMac(c.in), c.want) << c.in;
  EXPECT_EQ(MacAssignment("02:00:00:00:00:01"), "local");
  EXPECT_EQ(MacAssignment("00:1a:2b:3c:4d:5e"), "universal");
  EXPECT_EQ(MacAssignment("nonsense"), "");
}

TEST(Vendors, LoadsRecordsUntilTheFirstMalformedOne) {
  LoadVendors(
      "Registry,Assignment,Organization Name,Organization Address\r\n"
      "MA-L,a0b1c2,\"Quoted, Inc\",\"1 Road\r\nTown\"\r\n"
      "\r\n"
      "MA-L,A0B1C3,\"Say \"\"Hi\"\" Ltd\",Street\r\n"
      "MA-L,A0B1C4,Too,Few,Fields,Here\r\n"
      "MA-L,A0B1C5,After The Error,Street\r\n");
  EXPECT_EQ(LookupMacVendor("a0:b1:c2:00:00:01"), "Quoted, Inc");
  EXPECT_EQ(LookupMacVendor("A0-B1-C3-00-00-01"), "Say \"Hi\" Ltd");
  EXPECT_EQ(LookupMacVendor("a0:b1:c4:00:00:01"), "");
  EXPECT_EQ(LookupMacVendor("a0:b1:c5:00:00:01"), "");
  // A locally administered address has no vendor, whatever its first digits.
  LoadVendors("MA-L,A2B1C2,Local Corp,Street\n");
  EXPECT_EQ(LookupMacVendor("a2:b1:c2:00:00:01"), "");

  LoadVendors("MA-L,B0B1C2,\"Unterminated,Street\nMA-L,B0B1C3,Never,Street\n");
  EXPECT_EQ(LookupMacVendor("b0:b1:c3:00:00:01"), "");
  LoadVendors("MA-L,C0B1C2,Bare \"quote,Street\nMA-L,C0B1C3,Never,Street\n");
  EXPECT_EQ(LookupMacVendor("c0:b1:c2:00:00:01"), "");
  EXPECT_EQ(LookupMacVendor("c0:b1:c3:00:00:01"), "");
}

TEST(Vendors, ALaterRowReplacesAnEarlierOneAndSharedNamesStayApart) {
  struct Case {
    const char* mac;
    const char* want;
  };
  auto check = [](std::initializer_list<Case> cases) {
    for (const auto& c : cases) EXPECT_EQ(LookupMacVendor(c.mac), c.want) << c.mac;
  };
  LoadVendors(
      "MA-L,D0B1C2,First,Street\n"
      "MA-L,D0B1C4,Shared Name,Street\n"
      "MA-L,D0B1C2,Second,Street\n"
      "MA-L,D0B1C3,Shared Name,Street\n"
      "MA-L,D0B1C,Short,Street\n"
      "MA-L,D0B1CX,Not Hex,Street\n"
      "MA-L,D0B1C5,,Street\n");
  check({{"d0:b1:c2:00:00:01", "Second"},
         {"d0:b1:c3:00:00:01", "Shared Name"},
         {"d0:b1:c4:00:00:01", "Shared Name"},
         {"d0:b1:c5:00:00:01", ""},
         {"0d:0b:1c:00:00:01", ""}});
  // A later load replaces what an earlier one said and keeps the rest.
  LoadVendors("MA-L,D0B1C3,Renamed,Street\nMA-L,D0B1C1,Before,Street\n");
  check({{"d0:b1:c3:00:00:01", "Renamed"},
         {"d0:b1:c4:00:00:01", "Shared Name"},
         {"d0:b1:c2:00:00:01", "Second"},
         {"d0:b1:c1:00:00:01", "Before"}});
}

TEST(Vendors, BuiltinListLoadsWhole) {
  LoadVendors(BuiltinVendorList());
  EXPECT_EQ(LookupMacVendor("00:00:0c:12:34:56"), "Cisco Systems, Inc");
  // The list's last record.
  EXPECT_EQ(LookupMacVendor("4c:82:a9:00:00:01"), "CLOUD NETWORK TECHNOLOGY SINGAPORE PTE. LTD.");
}

}  // namespace
}  // namespace core

#include "base/ip.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(IP, ParsesStrictTextForms) {
  struct Case {
    const char* text;
    const char* canonical;  // nullptr: refused
  } cases[] = {
      {"192.0.2.1", "192.0.2.1"},
      {"2001:DB8:0:0::1", "2001:db8::1"},
      {"::ffff:10.0.0.1", "::ffff:10.0.0.1"},
      {"::", "::"},
      {"192.0.2.01", nullptr},
      {"192.0.2", nullptr},
      {"fe80::1%eth0", nullptr},
      {" 192.0.2.1", nullptr},
      {"", nullptr},
      {"example", nullptr},
  };
  for (const auto& c : cases) {
    const auto a = IPAddr::Parse(c.text);
    if (!c.canonical) {
      EXPECT_FALSE(a) << c.text;
      continue;
    }
    ASSERT_TRUE(a) << c.text;
    EXPECT_EQ(a->String(), c.canonical);
  }
}

TEST(IP, PredicatesLookThroughMappedAddresses) {
  const auto mapped = *IPAddr::Parse("::ffff:127.0.0.1");
  EXPECT_TRUE(mapped.Is4In6());
  EXPECT_TRUE(mapped.IsLoopback());
  EXPECT_EQ(mapped.Unmap(), IPAddr::V4(127, 0, 0, 1));
  EXPECT_TRUE(IPAddr::Parse("::1")->IsLoopback());
  EXPECT_TRUE(IPAddr::Parse("224.0.0.1")->IsMulticast());
  EXPECT_TRUE(IPAddr::Parse("ff02::1")->IsMulticast());
  EXPECT_TRUE(IPAddr::Parse("169.254.3.4")->IsLinkLocalUnicast());
  EXPECT_TRUE(IPAddr::Parse("fe80::1")->IsLinkLocalUnicast());
  EXPECT_TRUE(IPAddr::Parse("0.0.0.0")->IsUnspecified());
  EXPECT_FALSE(IPAddr::Parse("::ffff:0.0.0.0")->IsUnspecified());
}

TEST(IP, PrivateRanges) {
  for (const char* text : {"10.0.0.1", "10.255.255.255", "172.16.0.1", "172.31.255.255", "192.168.0.1",
                           "::ffff:192.168.1.2", "fc00::1", "fdff::1"}) {
    EXPECT_TRUE(IPAddr::Parse(text)->IsPrivate()) << text;
  }
  for (const char* text : {"9.255.255.255", "11.0.0.0", "172.15.255.255", "172.32.0.0", "192.167.255.255",
                           "192.169.0.0", "127.0.0.1", "fe00::1", "fe80::1", "2001:db8::1"}) {
    EXPECT_FALSE(IPAddr::Parse(text)->IsPrivate()) << text;
  }
}

TEST(IP, Prefixes) {
  const auto p = IPPrefix::Parse("192.168.1.5/24");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Masked().String(), "192.168.1.0/24");
  EXPECT_TRUE(p->Contains(*IPAddr::Parse("192.168.1.200")));
  EXPECT_FALSE(p->Contains(*IPAddr::Parse("192.168.2.1")));
  EXPECT_FALSE(p->Contains(*IPAddr::Parse("::ffff:192.168.1.1")));
  EXPECT_EQ(IPPrefix::Parse("2001:db8::ff/121")->Masked().String(), "2001:db8::80/121");
  EXPECT_EQ(IPPrefix::Parse("10.0.0.0/0")->Masked().String(), "0.0.0.0/0");
  for (const char* bad : {"10.0.0.0", "10.0.0.0/33", "::/129", "10.0.0.0/08", "10.0.0.0/", "10.0.0.0/+8", "x/8"})
    EXPECT_FALSE(IPPrefix::Parse(bad)) << bad;
}

}  // namespace
}  // namespace base

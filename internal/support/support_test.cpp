#include "support/support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "testpeer/testpeer.h"

namespace support {
namespace {

using namespace std::chrono_literals;

Report Good() {
  return {.id = "0b4c1a52-7d3e-4f60-9a1b-2c3d4e5f6a7b",
          .createdAt = base::Now(),
          .appVersion = "0.1.45",
          .appBuild = 47,
          .platform = "linux",
          .architecture = "amd64",
          .message = "The dashboard froze"};
}

std::string Repeat(std::string_view s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

TEST(SupportValidate, FirstFailureWins) {
  struct Case {
    std::string name;
    std::function<void(Report&)> change;
    std::string error;  // empty: accepted
  };
  const std::string emoji = "\xF0\x9F\x90\x9B";  // one code point, four bytes
  const std::vector<Case> cases = {
      {"good", [](Report&) {}, ""},
      {"upper-case id", [](Report& r) { r.id = "0B4C1A52-7D3E-4F60-9A1B-2C3D4E5F6A7B"; }, "Invalid report metadata"},
      {"version 1 id", [](Report& r) { r.id[14] = '1'; }, "Invalid report metadata"},
      {"schema 2", [](Report& r) { r.schemaVersion = 2; }, "Invalid report metadata"},
      {"4 min ahead", [](Report& r) { r.createdAt = base::Now().Add(4min); }, ""},
      {"6 min ahead", [](Report& r) { r.createdAt = base::Now().Add(6min); }, "Invalid report metadata"},
      {"zero time", [](Report& r) { r.createdAt = {}; }, "Invalid report metadata"},
      {"version letter first", [](Report& r) { r.appVersion = "v0.1"; }, "Invalid report metadata"},
      {"build 0", [](Report& r) { r.appBuild = 0; }, "Invalid report metadata"},
      {"metadata before platform", [](Report& r) { r.appBuild = 0; r.platform = "bsd"; }, "Invalid report metadata"},
      {"platform", [](Report& r) { r.platform = "bsd"; }, "Invalid platform"},
      {"architecture", [](Report& r) { r.architecture = "x86"; }, "Invalid architecture"},
      {"blank message", [](Report& r) { r.message = " \n\t \n"; }, "Enter a message of 1–5,000 characters"},
      {"5000 emoji", [&](Report& r) { r.message = Repeat(emoji, 5000); }, ""},
      {"5001 code points", [&](Report& r) { r.message = Repeat(emoji, 5000) + "x"; },
       "Enter a message of 1–5,000 characters"},
      {"invalid UTF-8", [](Report& r) { r.message = "bad \xFF"; }, "Enter a message of 1–5,000 characters"},
      {"logs", [](Report& r) { r.logs = diagnostics::Snapshot{.text = "{}\n", .count = 1, .bytes = 3}; }, ""},
      {"logs bytes differ",
       [](Report& r) { r.logs = diagnostics::Snapshot{.text = "{}\n", .count = 1, .bytes = 4}; },
       "Invalid diagnostic attachment"},
      {"logs count 401",
       [](Report& r) { r.logs = diagnostics::Snapshot{.text = "{}\n", .count = 401, .bytes = 3}; },
       "Invalid diagnostic attachment"},
      {"logs too long",
       [](Report& r) {
         r.logs = diagnostics::Snapshot{.text = std::string(kMaxLogText + 1, 'a'), .count = 1,
                                        .bytes = static_cast<int64_t>(kMaxLogText + 1)};
       },
       "Invalid diagnostic attachment"},
  };
  for (const auto& c : cases) {
    Report r = Good();
    c.change(r);
    auto st = Validate(r);
    if (c.error.empty()) {
      EXPECT_TRUE(st) << c.name << ": " << st.error().Message();
    } else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().Message(), c.error) << c.name;
    }
  }
}

TEST(SupportDecode, RefusesUnknownMembersAndTrailingData) {
  Receipt r;
  EXPECT_TRUE(Decode(R"( {"id":"a","status":"received"} )", r));
  EXPECT_EQ(r.status, "received");
  EXPECT_FALSE(Decode(R"({"id":"a","status":"received","note":1})", r));
  auto st = Decode(R"({"id":"a","status":"received"} {})", r);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "unexpected trailing data");
}

class SenderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto cloud = testpeer::StartCloud(dir_.Path());
    ASSERT_TRUE(cloud) << cloud.error().Message();
    cloud_ = std::move(*cloud);
    setenv("VELLASTONE_CA_FILE", cloud_.ca.caFile.c_str(), 1);
    base_ = cloud_.BaseURL();
  }
  void TearDown() override { unsetenv("VELLASTONE_CLOUD_API"); }

  testpeer::TempDir dir_;
  testpeer::CloudStandIn cloud_;
  std::string base_;
};

TEST_F(SenderTest, BuiltInEndpointPostsTheReportWithItsKey) {
  setenv("VELLASTONE_CLOUD_API", (base_ + "/").c_str(), 1);
  EXPECT_EQ(Endpoint(), base_ + "/v1/bug-reports");
  Report report = Good();
  report.logs = diagnostics::Snapshot{.text = "{}\n", .count = 1, .bytes = 3};
  auto receipt = Sender{}.Send(report);
  ASSERT_TRUE(receipt) << receipt.error().Message();
  EXPECT_EQ(receipt->id, report.id);
  EXPECT_EQ(receipt->status, "received");

  auto lines = cloud_.Requests();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["path"], "/v1/bug-reports");
  EXPECT_EQ(lines[0]["Content-Type"], "application/json");
  EXPECT_EQ(lines[0]["Accept"], "application/json");
  EXPECT_EQ(lines[0]["Idempotency-Key"], report.id);
  auto body = base::json::Parse(lines[0]["body"].get<std::string>());
  ASSERT_TRUE(body);
  EXPECT_EQ((*body)["schemaVersion"], 1);
  EXPECT_EQ((*body)["message"], "The dashboard froze");
  EXPECT_EQ((*body)["logs"]["bytes"], 3);
}

TEST_F(SenderTest, AnswersThatAreNotAReceipt) {
  const std::string unconfirmed = "The support API did not confirm receipt. Your message is still here; try again";
  struct Case {
    std::string answer;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"200/received", ""},
      {"201/queued", unconfirmed},
      {"201/extra", unconfirmed},
      {"201/other", unconfirmed},
      {"200/none", unconfirmed},
      {"302/none", "Support API did not accept the report (HTTP 302). Your message is still here; try again"},
      {"500/received", "Support API did not accept the report (HTTP 500). Your message is still here; try again"},
  };
  for (const auto& c : cases) {
    auto receipt = Sender{.URL = base_ + "/answer/" + c.answer + "/v1/bug-reports"}.Send(Good());
    if (c.error.empty()) {
      EXPECT_TRUE(receipt) << c.answer << ": " << receipt.error().Message();
    } else {
      ASSERT_FALSE(receipt) << c.answer;
      EXPECT_EQ(receipt.error().Message(), c.error) << c.answer;
    }
  }
}

TEST_F(SenderTest, RefusesBeforeSending) {
  const std::string insecure = "Bug reporting requires a secure API endpoint";
  for (const std::string url : {"http://127.0.0.1:1/v1/bug-reports", "https://user@127.0.0.1/v1/bug-reports",
                                "https://127.0.0.1/v1/bug-reports#x", "not a url"}) {
    auto receipt = Sender{.URL = url}.Send(Good());
    ASSERT_FALSE(receipt) << url;
    EXPECT_EQ(receipt.error().Message(), insecure) << url;
  }
  Report bad = Good();
  bad.platform = "bsd";
  auto receipt = Sender{.URL = base_ + "/v1/bug-reports"}.Send(bad);
  ASSERT_FALSE(receipt);
  EXPECT_EQ(receipt.error().Message(), "Invalid platform");
  Report big = Good();
  big.message = Repeat("\x01", 4000);  // each control byte is written as \u0001
  big.logs = diagnostics::Snapshot{.text = Repeat("\x01", kMaxLogText), .count = 1,
                                   .bytes = static_cast<int64_t>(kMaxLogText)};
  receipt = Sender{.URL = base_ + "/v1/bug-reports"}.Send(big);
  ASSERT_FALSE(receipt);
  EXPECT_EQ(receipt.error().Message(), "Report exceeds the attachment limit");
  EXPECT_TRUE(cloud_.Requests().empty());
}

TEST_F(SenderTest, UnreachableCloud) {
  cloud_.peer.Stop();
  auto receipt = Sender{.URL = base_ + "/v1/bug-reports", .Timeout = 3000ms}.Send(Good());
  ASSERT_FALSE(receipt);
  EXPECT_EQ(receipt.error().Message(), "Could not reach the support API. Your message is still here; try again");
}

}  // namespace
}  // namespace support

#include <gtest/gtest.h>

#include "explore/prober.h"

namespace explore {
namespace {

const base::Time kAt = base::Time::FromUnix(1'800'000'000);

Result Banner(int port, std::string banner, std::string service = "", bool confirmed = false) {
  return Result{.port = port, .state = "open", .service = std::move(service), .confirmed = confirmed,
                .banner = std::move(banner)};
}

TEST(OSHintsTest, FromGreetingsAndServerHeaders) {
  auto ubuntu = BannerOSHints(kAt, Banner(22, "SSH-2.0-OpenSSH_8.9p1 Ubuntu-3ubuntu0.1\r\n"));
  ASSERT_EQ(ubuntu.size(), 1u);
  EXPECT_EQ(ubuntu[0], (OSHint{"linux", "Ubuntu", "ssh-banner", "Ubuntu platform token", 22, kAt}));
  // "3ubuntu0" is no whole word; the first Ubuntu is.
  EXPECT_TRUE(BannerOSHints(kAt, Banner(22, "SSH-2.0-OpenSSH_8.9p1 3ubuntu0\r\n")).empty());

  auto windows = BannerOSHints(kAt, Banner(80, "HTTP/1.1 200 OK\r\nserver: Microsoft-IIS/10.0\r\nX: Linux\r\n\r\n"));
  ASSERT_EQ(windows.size(), 1u);
  EXPECT_EQ(windows[0].name, "Windows");
  EXPECT_EQ(windows[0].source, "http-server");

  const std::string tls = "TLS 1.3 \u00b7 TLS_AES_128_GCM_SHA256\nCertificate trust not evaluated\n";
  const std::string head = "HTTP/1.1 200 OK\r\nServer: nginx (Debian)\r\n\r\n";
  EXPECT_EQ(BannerOSHints(kAt, Banner(443, tls + head, "HTTPS", true)).size(), 1u);
  EXPECT_TRUE(BannerOSHints(kAt, Banner(443, tls + head, "HTTPS", false)).empty());
  EXPECT_TRUE(BannerOSHints(kAt, Banner(80, "hello\r\n" + head)).empty());  // status on the second line
  EXPECT_TRUE(BannerOSHints(kAt, Banner(22, "hello\r\nSSH-2.0-OpenSSH Debian\r\n")).empty());

  Result decoy = Banner(22, "SSH-2.0-OpenSSH Debian");
  decoy.localDecoy = true;
  EXPECT_TRUE(BannerOSHints(kAt, decoy).empty());
  EXPECT_TRUE(BannerOSHints(base::Time(), Banner(22, "SSH-2.0-OpenSSH Debian")).empty());
  EXPECT_TRUE(BannerOSHints(kAt, Banner(0, "SSH-2.0-OpenSSH Debian")).empty());
}

TEST(OSHintsTest, Summaries) {
  EXPECT_FALSE(SummarizeOSHints({}));
  auto ubuntuLinux = BannerOSHints(kAt, Banner(22, "SSH-2.0-OpenSSH_9 Ubuntu Linux"));
  ASSERT_EQ(ubuntuLinux.size(), 2u);
  auto fp = SummarizeOSHints(ubuntuLinux);
  ASSERT_TRUE(fp);
  EXPECT_EQ(fp->name, "Ubuntu");
  EXPECT_EQ(fp->family, "linux");
  EXPECT_EQ(fp->confidence, "low");
  EXPECT_EQ(fp->evidenceCount, 2);
  EXPECT_EQ(fp->method, "service-observation");

  auto both = BannerOSHints(kAt, Banner(22, "SSH-2.0-OpenSSH_9 Ubuntu"));
  auto debian = BannerOSHints(kAt.Add(std::chrono::seconds(5)), Banner(80, "HTTP/1.1 200 OK\r\nServer: x Debian\r\n\r\n"));
  both.insert(both.end(), debian.begin(), debian.end());
  fp = SummarizeOSHints(both);
  ASSERT_TRUE(fp);
  EXPECT_TRUE(fp->conflicting);
  EXPECT_EQ(fp->name, "Conflicting hints");
  EXPECT_TRUE(fp->family.empty());
  EXPECT_EQ(fp->observedAt, kAt.Add(std::chrono::seconds(5)));
  EXPECT_EQ(fp->evidence.front().name, "Debian");  // newest first

  auto ssh = BannerOSHints(kAt, Banner(22, "SSH-2.0-OpenSSH_9.2p1 Debian-2"));
  ssh.insert(ssh.end(), debian.begin(), debian.end());
  fp = SummarizeOSHints(ssh);
  ASSERT_TRUE(fp);
  EXPECT_EQ(fp->name, "Debian");
  EXPECT_EQ(fp->confidence, "moderate");
  EXPECT_EQ(base::json::Encode(*fp).find("conflicting"), std::string::npos);

  std::vector<OSHint> many;
  for (int port = 1; port <= 20; ++port) many.push_back({"linux", "Debian", "ssh-banner", "Debian platform token", port, kAt});
  fp = SummarizeOSHints(many);
  EXPECT_EQ(fp->evidence.size(), 16u);
  EXPECT_EQ(fp->evidenceCount, 20);
  EXPECT_EQ(fp->evidence.front().port, 1);
}

}  // namespace
}  // namespace explore

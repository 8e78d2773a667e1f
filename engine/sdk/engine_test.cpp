#include "sdk/engine.h"

#include <gtest/gtest.h>

#include "sdk/json.h"
#include "sdk/system.h"

namespace sdk {
namespace {

Output Echo(const Input& in) {
  Output out;
  out.data = in.kind + ":" + in.data;
  out.state = in.state.empty() ? RawJSON("{\"calls\":1}") : in.state;
  out.events.push_back(NewEvent("service.probe", "request", "echo", in.persona.Get("hostname")));
  return out;
}

Output Huge(const Input&) {
  Output out;
  out.data = std::string(kCallBufferSize, 'x');
  return out;
}

TEST(EngineCall, DecodesRunsAndEncodes) {
  Input in;
  in.kind = "data";
  in.data = "hi";
  in.persona = {{"hostname", "cam"}};
  auto out = RunCall(json::Encode(in), Echo);
  ASSERT_TRUE(out);
  EXPECT_EQ(*out,
            R"({"data":"ZGF0YTpoaQ==","state":{"calls":1},"events":[{"detection":"service.probe","kind":"request",)"
            R"("summary":"echo","evidence":"cam","severity":"low"}],"close":false})");
  // Keys a newer worker adds are ignored.
  EXPECT_TRUE(RunCall(R"({"abi":1,"kind":"test","later":{"x":1}})", Echo));
}

TEST(EngineCall, RefusesWhatHandleAnswersWithZero) {
  Input in;
  in.kind = "data";
  const std::string text = json::Encode(in);
  EXPECT_FALSE(RunCall(text.substr(0, text.size() - 1), Echo));
  EXPECT_FALSE(RunCall(R"({"abi":"one"})", Echo));
  std::string padded = text;
  padded.resize(kCallBufferSize, ' ');
  EXPECT_TRUE(RunCall(padded, Echo));
  padded += ' ';
  EXPECT_FALSE(RunCall(padded, Echo));
  EXPECT_FALSE(RunCall(text, Huge));
}

TEST(EngineCall, BuffersCarryTheCall) {
  Input in;
  in.kind = "connect";
  const std::string text = json::Encode(in);
  std::copy(text.begin(), text.end(), InputBuffer());
  const uint64_t r = HandleCall(static_cast<uint32_t>(text.size()), Echo);
  ASSERT_NE(r, 0u);
  EXPECT_EQ(r >> 32, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(OutputBuffer())));
  EXPECT_EQ(*RunCall(text, Echo), std::string(OutputBuffer(), static_cast<uint32_t>(r)));
  EXPECT_EQ(HandleCall(kCallBufferSize + 1, Echo), 0u);
}

TEST(System, SeamsReplaceAndRestoreTheSources) {
  SetRandomSource([](void* p, size_t n) { std::fill_n(static_cast<unsigned char*>(p), n, 7); });
  SetClock([]() -> int64_t { return 42; });
  EXPECT_EQ(RandomBytes(3), "\x07\x07\x07");
  EXPECT_EQ(NowUnixNanos(), 42);
  SetRandomSource(nullptr);
  SetClock(nullptr);
  EXPECT_NE(RandomBytes(600), std::string(600, '\x07'));
  EXPECT_GT(NowUnixNanos(), int64_t{1700000000} * 1000000000);
}

}  // namespace
}  // namespace sdk

#include "sdk/engine.h"

#include <gtest/gtest.h>

#include "sdk/front.h"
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

// As many events as the persona's "count" says, each with "evidence" bytes of its "char", and
// data and close decided beside them.
Output Events(const Input& in) {
  Output out;
  const size_t n = std::stoul(std::string(in.persona.Get("count")));
  const std::string evidence(std::stoul(std::string(in.persona.Get("evidence"))), in.persona.Get("char")[0]);
  for (size_t i = 1; i <= n; ++i) out.events.push_back(NewEvent("service.probe", "request", "event " + std::to_string(i), evidence));
  out.data = "answer";
  out.state = RawJSON("{\"n\":1}");
  out.close = n % 2 == 1;
  return out;
}

TEST(EngineCall, KeepsTheFirstEventsAndSaysHowManyWereCut) {
  const struct {
    const char* count;
    const char* evidence;  // bytes of char in each event's evidence
    const char* character;
    size_t kept;           // of the engine's own
    const char* cut;       // the evidence of the last event, when events were cut
  } cases[] = {
      {"0", "0", "x", 0, nullptr},
      {"32", "0", "x", 32, nullptr},
      {"33", "0", "x", 31, "event limit exceeded; 2 of 33 events cut"},
      {"200", "0", "x", 31, "event limit exceeded; 169 of 200 events cut"},
      {"6", "20000", "x", 6, nullptr},
      {"8", "20000", "x", 6, "output size limit exceeded; 2 of 8 events cut"},
      // Each "<" takes six bytes in JSON: one event of valid evidence outgrows the buffer alone.
      {"1", "30000", "<", 0, "output size limit exceeded; 1 of 1 events cut"},
      {"40", "4000", "<", 5, "output size limit exceeded; 35 of 40 events cut"},
  };
  for (const auto& c : cases) {
    Input in;
    in.kind = "data";
    in.persona = {{"count", c.count}, {"evidence", c.evidence}, {"char", c.character}};
    const auto text = RunCall(json::Encode(in), Events);
    ASSERT_TRUE(text) << c.count;
    EXPECT_LE(text->size(), kCallBufferSize) << c.count;
    Output out;
    ASSERT_TRUE(json::Decode(*text, out)) << c.count;
    Output want = Events(in);
    want.events.resize(c.kept);
    if (c.cut) want.events.push_back(RefusalEvent(c.cut));
    EXPECT_EQ(out.events.size(), want.events.size()) << c.count;
    if (c.cut && !out.events.empty()) EXPECT_EQ(out.events.back().evidence, c.cut) << c.count;
    EXPECT_TRUE(out == want) << c.count;
  }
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

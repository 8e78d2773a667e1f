#include <cstring>

#include <gtest/gtest.h>

#include "sdk/engine.h"
#include "sdk/json.h"

extern "C" int64_t vs_engine_handle(int32_t n);

namespace {

// One call through the engine's own export, as the worker makes it.
sdk::Output Call(sdk::Input in) {
  const std::string text = sdk::json::Encode(in);
  std::memcpy(sdk::InputBuffer(), text.data(), text.size());
  const uint64_t r = static_cast<uint64_t>(vs_engine_handle(static_cast<int32_t>(text.size())));
  EXPECT_NE(r, 0u);
  sdk::Output out;
  EXPECT_TRUE(sdk::json::Decode(std::string_view(sdk::OutputBuffer(), static_cast<uint32_t>(r)), out));
  return out;
}

sdk::Input Persona(const char* kind, sdk::StringMap persona, std::string data = "") {
  sdk::Input in;
  in.kind = kind;
  in.persona = std::move(persona);
  in.data = std::move(data);
  return in;
}

TEST(TestEngine, PersonasPickTheBehaviour) {
  sdk::Output out = Call(Persona("connect", {{"banner", "220 hi\r\n"}}));
  EXPECT_EQ(out.data, "220 hi\r\n");
  EXPECT_EQ(out.state, R"({"calls":1})");
  sdk::Input next = Persona("data", {}, "ping");
  next.state = out.state;
  out = Call(next);
  EXPECT_EQ(out.data, "ping");
  EXPECT_EQ(out.state, R"({"calls":2})");
  EXPECT_FALSE(out.close);

  EXPECT_TRUE(Call(Persona("data", {{"test", "close"}}, "x")).close);
  EXPECT_EQ(Call(Persona("data", {{"test", "events"}, {"count", "3"}})).events.size(), 3u);
  EXPECT_EQ(Call(Persona("data", {{"test", "write"}, {"bytes", "70000"}})).data.size(), 70000u);
  const auto frames = Call(Persona("data", {{"test", "frames"}, {"count", "3"}, {"delay", "60"}})).frames;
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[2], (sdk::Frame{"c", 60}));
  EXPECT_EQ(Call(Persona("data", {{"test", "grow"}, {"mib", "2"}})).data, "grew 2 MiB");

  sdk::Input sim = Persona("data", {{"test", "simulation"}});
  sim.simulation = R"({"visits":4})";
  out = Call(sim);
  EXPECT_EQ(out.simulation, R"({"visits":5})");
  EXPECT_EQ(out.data, "visits=5");

  EXPECT_EQ(Call(Persona("data", {{"test", "passive"}, {"action", "send"}}, "file")).passive,
            (sdk::PassiveRequest{"send", "file"}));
  sdk::Input result = Persona("passive-result", {{"test", "passive"}});
  result.passive = sdk::PassiveResult{4, "ab", "", ""};
  EXPECT_EQ(Call(result).data, R"({"bytes":4,"sha256":"ab"})");

  EXPECT_EQ(Call(Persona("data", {{"test", "random"}, {"bytes", "4"}})).data.find(' '), 8u);

  const sdk::StringMap shell = {{"test", "shell"}, {"banner", "hello\n"}};
  EXPECT_EQ(Call(Persona("connect", shell)).data, "hello\n");
  out = Call(Persona("command", shell, "id"));
  EXPECT_EQ(out.data, "ran id\n");
  ASSERT_EQ(out.events.size(), 1u);
  EXPECT_EQ(out.events[0].evidence, "id");
  EXPECT_TRUE(Call(Persona("command", shell, "exit")).close);
}

TEST(TestEngine, TestAndAuthCalls) {
  EXPECT_EQ(Call(Persona("test", {{"test", "loop"}})), sdk::Output{});
  const auto auth = [](const char* password) {
    return Call(Persona("auth", {{"password", "secret"}},
                        std::string(R"({"Password":")") + password + R"(","Username":"root"})"));
  };
  EXPECT_FALSE(auth("secret").close);
  const sdk::Output refused = auth("guess");
  EXPECT_TRUE(refused.close);
  ASSERT_EQ(refused.events.size(), 1u);
  EXPECT_EQ(refused.events[0].evidence, "username=root password=guess");
}

}  // namespace

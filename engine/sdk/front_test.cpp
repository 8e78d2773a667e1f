#include "sdk/front.h"

#include <gtest/gtest.h>

#include "sdk/event.h"

namespace sdk {
namespace {

struct Counter {
  int64_t calls = 0;
  std::string buffer;
  template <class V>
  void Fields(V& v) {
    v("calls", calls);
    v("buffer", buffer);
  }
};

Input Call(const char* kind, std::string state) {
  Input in;
  in.kind = kind;
  in.state = RawJSON(std::move(state));
  return in;
}

Output Own(std::string_view reason) {
  Output out;
  out.data = "refused";
  out.events.push_back(NewEvent("protocol.unsupported", "protocol-error", "Own refusal", reason));
  out.close = true;
  return out;
}

TEST(Front, ResumesTheStateOrStartsFromItsDefaults) {
  Counter st;
  EXPECT_FALSE(Resume(Call(kCallData, R"({"calls":3})"), st));
  EXPECT_EQ(st.calls, 3);
  EXPECT_EQ(st.buffer, "");
  for (const char* none : {"", "null"}) {
    Counter fresh;
    EXPECT_FALSE(Resume(Call(kCallData, none), fresh)) << none;
    EXPECT_EQ(fresh.calls, 0);
  }
  // The self-test call is answered before the state is read.
  const std::optional<Output> test = Resume(Call(kCallTest, "{"), st);
  ASSERT_TRUE(test);
  EXPECT_EQ(*test, Output{});
}

TEST(Front, RefusesWhatItCannotResume) {
  const std::string padded = "{" + std::string(kMaxSessionState - 2, ' ') + "}";
  Counter st;
  EXPECT_FALSE(Resume(Call(kCallData, padded), st)) << "a state of exactly the bound";
  const struct {
    Input in;
    std::string reason;
  } cases[] = {
      {[] {
         Input in = Call(kCallTest, "");
         in.abi = 2;
         return in;
       }(),
       "Unsupported engine interface"},
      {Call(kCallData, "{"), "Invalid session state"},
      {Call(kCallData, "[]"), "Invalid session state"},
      {Call(kCallData, R"({"calls":"three"})"), "Invalid session state"},
      {Call(kCallData, R"({"calls":1,"later":true})"), "Invalid session state"},
      {Call(kCallData, padded + " "), "Invalid session state"},
  };
  for (const auto& c : cases) {
    Counter s;
    const std::optional<Output> out = Resume(c.in, s);
    ASSERT_TRUE(out) << c.in.state;
    EXPECT_TRUE(out->close && out->data.empty() && out->state.empty());
    ASSERT_EQ(out->events.size(), 1u);
    EXPECT_EQ(out->events[0], NewEvent("protocol.unsupported", "protocol-error",
                                       "The device sent an unsupported or oversized request", c.reason));
  }
}

TEST(Front, AnEngineNamesItsOwnRefusalAndBound) {
  const Front front{.refuse = Own, .unsupportedABI = "abi", .invalidState = "state", .oversizedState = "size", .maxState = 16};
  Counter st;
  Input abi = Call(kCallData, "");
  abi.abi = 0;
  EXPECT_EQ(Resume(abi, st, front)->events[0].evidence, "abi");
  EXPECT_EQ(Resume(Call(kCallData, "{"), st, front)->events[0].evidence, "state");
  const std::optional<Output> big = Resume(Call(kCallData, R"({"calls":123456789})"), st, front);
  EXPECT_EQ(big->data, "refused");
  EXPECT_EQ(big->events[0].evidence, "size");
  // An engine that keeps no state takes only an empty object.
  EXPECT_FALSE(Resume(Call(kCallDatagram, "{}")));
  EXPECT_TRUE(Resume(Call(kCallDatagram, R"({"calls":1})")));
}

}  // namespace
}  // namespace sdk

#include "enginetest/call.h"

#include <gtest/gtest.h>

#include "engineipc/validate.h"
#include "sdk/json.h"

namespace enginetest {

sdk::Output Call(sdk::Step step, const sdk::Input& in) {
  sdk::Output out;
  const auto text = sdk::RunCall(sdk::json::Encode(in), step);
  if (!text) {
    ADD_FAILURE() << "the engine call returned no output";
    return out;
  }
  if (auto ok = sdk::json::Decode(*text, out); !ok) ADD_FAILURE() << "undecodable output: " << ok.error();
  if (auto ok = engineipc::ValidateOutput(out); !ok) ADD_FAILURE() << "invalid output: " << ok.error().message();
  return out;
}

sdk::Output Session::Send(const char* kind, std::string data) {
  sdk::Input in;
  in.kind = kind;
  in.persona = persona_;
  in.data = std::move(data);
  in.state = state_;
  sdk::Output out = Call(step_, in);
  state_ = out.state;
  return out;
}

}  // namespace enginetest

namespace sdk {

void PrintTo(const Event& e, std::ostream* os) { *os << json::Encode(e); }

}  // namespace sdk

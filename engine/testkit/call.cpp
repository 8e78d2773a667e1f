#include "testkit/call.h"

#include <gtest/gtest.h>

#include "engineipc/validate.h"
#include "sdk/json.h"

namespace testkit {
namespace {

std::optional<sdk::Output> Check(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  sdk::Output out;
  if (auto ok = sdk::json::Decode(*text, out); !ok) ADD_FAILURE() << "undecodable output: " << ok.error();
  if (auto ok = engineipc::ValidateOutput(out); !ok) ADD_FAILURE() << "invalid output: " << ok.error().Message();
  return out;
}

sdk::Output Require(std::optional<sdk::Output> out) {
  if (!out) {
    ADD_FAILURE() << "the engine call returned no output";
    return {};
  }
  return std::move(*out);
}

}  // namespace

sdk::Output Call(sdk::Step step, const sdk::Input& in) { return Require(Check(sdk::RunCall(sdk::json::Encode(in), step))); }

Session::Session(sdk::Step step, sdk::StringMap persona) : step_(step), persona_(std::move(persona)) {}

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

}  // namespace testkit

#include "testkit/conversation.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "testkit/call.h"

namespace testkit {

Conversation::Conversation(sdk::Step step, sdk::StringMap persona) : step_(step), persona_(std::move(persona)) {}

sdk::Output Conversation::Call(sdk::Input in) {
  in.persona = persona_;
  in.state = state_;
  sdk::Output out = testkit::Call(step_, in);
  state_ = out.state;
  return out;
}

sdk::Output Conversation::Connect() {
  sdk::Input in;
  in.kind = sdk::kCallConnect;
  return Call(std::move(in));
}

sdk::Output Conversation::Send(std::string_view bytes) {
  sdk::Input in;
  in.kind = sdk::kCallData;
  in.data = sdk::Bytes(bytes);
  return Call(std::move(in));
}

sdk::Output Conversation::Passive(sdk::PassiveResult result) {
  sdk::Input in;
  in.kind = sdk::kCallPassiveResult;
  in.passive = std::move(result);
  return Call(std::move(in));
}

sdk::Output Conversation::Datagram(std::string_view bytes) {
  sdk::Input in;
  in.kind = sdk::kCallDatagram;
  in.data = sdk::Bytes(bytes);
  sdk::Output out = Call(std::move(in));
  const size_t max_data = std::min<size_t>(1200, 4 * bytes.size());
  EXPECT_TRUE(!out.passive && out.frames.empty() && out.simulation.empty() && out.data.size() <= max_data &&
              out.events.size() <= 4)
      << "datagram output exceeds limit";
  return out;
}

sdk::Output Conversation::Test() {
  sdk::Input in;
  in.kind = sdk::kCallTest;
  return Call(std::move(in));
}

}  // namespace testkit

void sdk::PrintTo(const Event& e, std::ostream* os) {
  *os << "{" << e.detection << " " << e.kind << " " << e.severity << " \"" << e.summary << "\" " << e.evidence << "}";
}

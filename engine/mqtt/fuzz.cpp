#include "mqtt/mqtt.h"
#include "testkit/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  testkit::fuzz::RunSession(data, size, mqtt::Step,
                            {{"statusTopic", "home/sensor/status"}, {"statusValue", R"({"online":true})"}});
  return 0;
}

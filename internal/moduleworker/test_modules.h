// The test engines assembled from testdata/ at build time, for the runtime's tests.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "base/file.h"
#include "moduleworker/runtime.h"

namespace moduleworker {

inline std::string TestModule(std::string_view name) {
  const std::string path = std::string(VS_TEST_MODULES) + "/" + std::string(name) + ".wasm";
  auto bytes = base::ReadFileLimited(path, 16 << 20, "test module too large");
  EXPECT_TRUE(bytes) << path << ": " << bytes.error().message();
  return bytes ? *bytes : std::string();
}

// A runtime with one test engine instantiated in it.
struct TestEngine {
  EngineHost host;
  EngineInstance instance;
};

inline TestEngine StartTestEngine(std::string_view name, const RuntimeLimits& limits) {
  auto host = newRuntime({}, limits);
  auto engine = host->compileBytes(TestModule(name));
  EXPECT_TRUE(engine) << name << ": " << engine.error().message();
  auto instance = host->instantiate(engine.value());
  EXPECT_TRUE(instance) << name << ": " << instance.error().message();
  return TestEngine{std::move(*host), std::move(instance.value())};
}

}  // namespace moduleworker

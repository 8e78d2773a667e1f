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
  EXPECT_TRUE(bytes) << path << ": " << bytes.error().Message();
  return bytes ? *bytes : std::string();
}

// A runtime with one test engine instantiated in it.
struct TestEngine {
  EngineHost host;
  EngineInstance instance;
};

inline TestEngine StartTestEngine(std::string_view name, const RuntimeLimits& limits) {
  auto host = NewRuntime({}, limits);
  auto engine = host->CompileBytes(TestModule(name));
  EXPECT_TRUE(engine) << name << ": " << engine.error().Message();
  auto instance = host->Instantiate(engine.value());
  EXPECT_TRUE(instance) << name << ": " << instance.error().Message();
  return TestEngine{std::move(*host), std::move(instance.value())};
}

}  // namespace moduleworker

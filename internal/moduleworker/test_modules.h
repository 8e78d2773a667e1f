// The test engines for the runtime's tests: those assembled from testdata/ at build time, and
// those the engine build makes from C++ (engine/testengine).
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "base/file.h"
#include "moduleworker/runtime.h"

namespace moduleworker {

inline std::string ReadTestModule(const std::string& path) {
  auto bytes = base::ReadFileLimited(path, 16 << 20, "test module too large");
  EXPECT_TRUE(bytes) << path << ": " << bytes.error().Message();
  return bytes ? *bytes : std::string();
}

inline std::string TestModule(std::string_view name) {
  return ReadTestModule(std::string(VS_TEST_MODULES) + "/" + std::string(name) + ".wasm");
}

inline std::string BuiltTestModule(std::string_view name) {
  return ReadTestModule(std::string(VS_ENGINE_DIR) + "/testing/" + std::string(name) + ".wasm");
}

// A runtime with one test engine instantiated in it.
struct TestEngine {
  EngineHost host;
  EngineInstance instance;
};

inline TestEngine StartEngine(std::string_view name, const std::string& bytes, const RuntimeLimits& limits) {
  auto host = NewRuntime({}, limits);
  auto engine = host->CompileBytes(bytes);
  EXPECT_TRUE(engine) << name << ": " << engine.error().Message();
  auto instance = host->Instantiate(engine.value());
  EXPECT_TRUE(instance) << name << ": " << instance.error().Message();
  return TestEngine{std::move(*host), std::move(instance.value())};
}

inline TestEngine StartTestEngine(std::string_view name, const RuntimeLimits& limits) {
  return StartEngine(name, TestModule(name), limits);
}

}  // namespace moduleworker

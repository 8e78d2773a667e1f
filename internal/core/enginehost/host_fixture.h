// The fixture of the engine host's tests: a private TMPDIR and data directory, a host with the
// real worker program, a decoy listener on loopback, and the check that no worker process or
// directory outlives a test.
#pragma once

#include <stdlib.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "core/enginehost/admission.h"
#include "core/enginehost/enginehost.h"
#include "core/enginehost/testing.h"
#include "core/enginehost/worker.h"

namespace core {

inline std::string WorkerPath() { return base::JoinPath(getenv("VS_BIN_DIR"), "vellastone-engine-worker"); }
inline std::string TestEngine() { return std::string(VS_ENGINE_DIR) + "/testing/testengine.wasm"; }

// A decoy profile of the test engine; the persona's `test` picks its behaviour.
inline Module TestModule(const std::string& id, sdk::StringMap persona = {}) {
  Module m;
  m.id = id;
  m.name = "Test " + id;
  m.engine = "wasm";
  m.engineFile = TestEngine();
  m.enabled = true;
  m.endpoints = {{"tcp", 8080}};
  m.persona = std::move(persona);
  return m;
}

// Two decoys of the test engine that share a port: "alpha" for a client whose first byte is "a",
// "beta" for "b", each greeting with "I am " and its id.
inline std::vector<Module> SharedTestRoutes() {
  std::vector<Module> routes;
  for (const auto& [id, prefix] : {std::pair{"alpha", "61"}, std::pair{"beta", "62"}}) {
    Module m = TestModule(id, {{"banner", std::string("I am ") + id + "\n"}});
    m.routing = engineipc::Routing{1, "shared", "prefix", {}, {prefix}, false};
    routes.push_back(m);
  }
  return routes;
}

// Reaches the host's own operations: admission and the worker steps.
struct EngineHostPeer {
  static base::Result<AdmissionSlot> TryAcquireClass(EngineHost& h, const std::string& key, const std::string& source,
                                                     const std::string& cls, const engineipc::Limits& limits = {}) {
    return h.TryAcquireClass(key, source, cls, limits);
  }
  static base::Result<AdmissionSlot> AcquireClass(EngineHost& h, const std::string& key, const std::string& source,
                                                  const std::string& cls, const engineipc::Limits& limits = {}) {
    return h.AcquireClass(key, source, cls, limits);
  }
  // Waits at most `wait`, for a client connection `conn` when one is given.
  static base::Result<AdmissionSlot> AcquireQueued(EngineHost& h, std::stop_token stop, const std::string& key,
                                                   const std::string& source, const std::string& cls,
                                                   const engineipc::Limits& limits = {},
                                                   std::chrono::milliseconds wait = std::chrono::seconds(5),
                                                   int conn = -1) {
    return h.AcquireQueued(std::move(stop), key, source, cls, limits, {Clock::now() + wait, conn});
  }
  static base::Result<AdmissionSlot> ReserveSelectedModule(EngineHost& h, const std::string& module_id,
                                                           const engineipc::Limits& limits = {}) {
    return h.ReserveSelectedModule(module_id, limits);
  }
  static base::Result<std::shared_ptr<EngineWorker>> StartBundle(EngineHost& h, const std::vector<std::string>& engines,
                                                                 bool routing, const engineipc::Limits& limits = {},
                                                                 bool ahead = false, bool origin = false) {
    return h.StartBundle(Context{}, engines, routing, limits, ahead, origin);
  }
  static base::Result<std::shared_ptr<EngineWorker>> ForkWorker(EngineHost& h, EngineWorker& origin,
                                                                const engineipc::Limits& limits = {}) {
    return h.ForkWorker(Context{}, origin, limits);
  }
  static base::Status Track(EngineHost& h, const std::shared_ptr<EngineWorker>& w) { return h.Track(w); }
  static void Release(EngineHost& h, const std::shared_ptr<EngineWorker>& w) { h.Release(w); }
};

class HostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vs-enginehost-XXXXXX";
    root_ = mkdtemp(tmpl);
    tmp_ = root_ + "/tmp";
    data_ = root_ + "/data";
    std::filesystem::create_directories(tmp_);
    std::filesystem::create_directories(data_);
    setenv("TMPDIR", tmp_.c_str(), 1);
  }

  void TearDown() override {
    listener_.reset();
    if (host_) host_->Close();
    host_.reset();
    EXPECT_TRUE(ChildProcesses().empty()) << "a worker outlived its session";
    EXPECT_TRUE(std::filesystem::is_empty(tmp_)) << "a worker directory was left behind";
    std::filesystem::remove_all(root_);
  }

  // A script in place of the worker program; it runs with an empty environment.
  std::string Script(const std::string& name, const std::string& body) {
    const std::string path = root_ + "/" + name;
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path;
  }

  EngineHost& Host(EngineHostOptions o = {}) { return HostWith(WorkerPath(), std::move(o)); }
  EngineHost& HostWith(const std::string& worker, EngineHostOptions o = {}) {
    auto h = NewIsolatedEngineHost(service_.get_token(), worker, std::move(o));
    EXPECT_TRUE(h) << h.error().Message();
    host_ = std::move(*h);
    return *host_;
  }

  // Serves every connection to the returned loopback port with a copy of `m`.
  int Listen(Module m, DecoyListener::Prepare prepare = {}) {
    listener_.reset();
    listener_ = std::make_unique<DecoyListener>(*host_, service_.get_token(), std::move(m), std::move(prepare));
    return listener_->Port();
  }
  // Serves every connection to the returned loopback port as a shared listener of
  // SharedTestRoutes() with the routing key "shared/1"; `select` answers whether the decoy the
  // worker chose may serve.
  int ListenShared(std::function<bool(const std::string&)> select) {
    Module routing;
    routing.id = "@routing";
    routing.name = "Shared port";
    return Listen(routing, [select = std::move(select)](Session& s) {
      s.routeModules = SharedTestRoutes();
      s.routingKey = "shared/1";
      s.selectRoute = select;
    });
  }
  std::vector<std::string> Results(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    return listener_->Results(n, limit);
  }
  std::vector<RecordedEvent> Events() { return listener_->Events(); }

  std::stop_source service_;
  std::string root_, tmp_, data_;
  std::unique_ptr<EngineHost> host_;
  std::unique_ptr<DecoyListener> listener_;
};

}  // namespace core

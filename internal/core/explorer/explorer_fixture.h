// Test fixtures of the Explorer: a service stand-in with a configuration the test sets, passive
// discovery over the test's store, and the topics it was told to broadcast.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "core/explorer/explorer.h"
#include "core/inventory/discovery.h"

namespace core {

class FakeExplorerHost : public ExplorerHost {
 public:
  explicit FakeExplorerHost(Store& store, ObservationTable& table)
      : cfg_(std::make_shared<const Config>(DefaultConfig())),
        discovery_(store, [this] { return CurrentConfig(); }, table) {}

  void Set(Config cfg) {
    std::lock_guard lock(mu_);
    cfg_ = std::make_shared<const Config>(std::move(cfg));
  }
  std::shared_ptr<const Config> CurrentConfig() override {
    std::lock_guard lock(mu_);
    return cfg_;
  }
  std::stop_token Context() override { return ctx_.get_token(); }
  bool OwnedDecoy(const std::string&, int) override { return false; }
  ObservedIdentity Identity(const std::string& ip) override { return discovery_.Identity(ip); }
  void RefreshNeighbors() override { discovery_.RefreshNeighbors(); }
  void Broadcast(const std::string& topic) override {
    std::lock_guard lock(mu_);
    topics_.push_back(topic);
  }
  std::vector<std::string> Topics() {
    std::lock_guard lock(mu_);
    return topics_;
  }
  PassiveDiscovery& Discovery() { return discovery_; }
  std::stop_source ctx_;

 private:
  std::mutex mu_;
  std::shared_ptr<const Config> cfg_;
  std::vector<std::string> topics_;
  PassiveDiscovery discovery_;
};

// A new Explorer over the store and host; the test process ends when it cannot be made.
inline std::unique_ptr<Explorer> NewExplorer(Store& store, ExplorerHost& host) {
  auto e = Explorer::New(store, host, {});
  if (!e) {
    ADD_FAILURE() << e.error().Message();
    std::abort();
  }
  return std::move(*e);
}

// Whether the runner would take another job: a request without targets is then refused for what
// it asks, not because a job still holds the runner.
inline bool RunnerFree(Explorer& e) {
  return e.StartOrigin("manual", {.scope = "?"}).error().Message().starts_with("choose");
}

}  // namespace core

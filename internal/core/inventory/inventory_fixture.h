// Test fixtures of the inventory: a store with the scan and inventory steps, merges of observed
// hosts, and the stored records read back through a connection of the test's own.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/inventory/inventory.h"
#include "core/scan/scan.h"
#include "core/store/store_fixture.h"

namespace core {

using namespace std::chrono_literals;

inline constexpr char kNet[] = "v2:00112233445566778899aabbccddeeff";

class InventoryTest : public OpenedStoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    Open(AddInventoryHooks(AddScanHooks({})));
    t0_ = base::Time::FromUnix(base::Now().Unix() - 3600);
  }

  base::Status Merge(std::string_view source, const ScanHost& host, base::Time at, std::string_view job = "",
                     std::vector<Event>* events = nullptr, bool inspected = false, std::string_view network = kNet) {
    return store_->Transact([&](Transaction& tx) {
      return MergeInventoryHost(tx, network, at, source, inspected, host, job, events);
    });
  }

  static ScanHost Host(std::string ip, std::string mac = "", bool reachable = true) {
    ScanHost h;
    h.ip = std::move(ip);
    h.mac = std::move(mac);
    h.reachable = reachable;
    return h;
  }
  static explore::Result Port(int64_t port, std::string state, base::Time at, std::string service = "",
                              bool confirmed = false, std::string banner = "") {
    explore::Result r;
    r.port = port;
    r.state = std::move(state);
    r.at = at;
    r.service = std::move(service);
    r.confirmed = confirmed;
    r.banner = std::move(banner);
    return r;
  }

  std::vector<InventoryDevice> Devices(const std::string& where = "1") {
    std::vector<InventoryDevice> out;
    auto rows = Sql()->QueryAll("SELECT data FROM inventory_devices WHERE " + where + " ORDER BY observed");
    EXPECT_TRUE(rows);
    for (const Row& row : rows.value_or(std::vector<Row>{})) {
      InventoryDevice d;
      EXPECT_TRUE(base::json::Decode(row.Text(0), d, false));
      out.push_back(std::move(d));
    }
    return out;
  }
  InventoryDevice Only() {
    auto all = Devices();
    EXPECT_EQ(all.size(), 1u);
    return all.empty() ? InventoryDevice{} : all.front();
  }
  std::vector<InventoryService> Services(const std::string& device) {
    std::vector<InventoryService> out;
    auto rows = Sql()->QueryAll("SELECT data FROM inventory_services WHERE device=? ORDER BY port", device);
    EXPECT_TRUE(rows);
    for (const Row& row : rows.value_or(std::vector<Row>{})) {
      InventoryService s;
      EXPECT_TRUE(base::json::Decode(row.Text(0), s, false));
      out.push_back(std::move(s));
    }
    return out;
  }
  // The change kinds of a device, oldest first.
  std::vector<std::string> Changes(const std::string& device) {
    std::vector<std::string> out;
    auto rows =
        Sql()->QueryAll("SELECT json_extract(data,'$.kind') FROM inventory_changes WHERE device=? ORDER BY at,rowid", device);
    EXPECT_TRUE(rows);
    for (const Row& row : rows.value_or(std::vector<Row>{})) out.push_back(row.Text(0));
    return out;
  }

  base::Time t0_;
};

}  // namespace core

#include "snmp/mib.h"

#include <algorithm>
#include <string>
#include <string_view>

#include "sdk/clock.h"
#include "sdk/encoding.h"
#include "sdk/identity.h"

namespace snmp {
namespace {

OID Under(OID base, std::initializer_list<uint32_t> arcs) {
  base.insert(base.end(), arcs);
  return base;
}

// The bytes the decoy's interfaces are derived from: one hash of its identity, so that a datagram
// costs one.
std::string InterfaceSeed(const sdk::Input& in) {
  std::string bytes;
  sdk::HexDecode(sdk::Identity(in, "interfaces"), bytes);
  return bytes;
}

uint64_t SeedNumber(std::string_view seed, size_t at) {
  uint64_t n = 0;
  for (size_t i = 0; i < 8; ++i) n = n << 8 | static_cast<uint8_t>(seed[at + i]);
  return n;
}

// An interface's traffic since the boot, Counter32 values that wrap as a real agent's do: each
// interface carries 2 to 50 kB a second inward and 20 to 80 % of that outward, in packets of
// about 900 bytes in and 250 out, and a broadcast in every 15 seconds and out every minute.
struct Traffic {
  uint32_t in_octets, in_packets, in_broadcasts, out_octets, out_packets, out_broadcasts;
};

Traffic TrafficOf(std::string_view seed, uint32_t n, int64_t uptime_ms) {
  const uint64_t h = SeedNumber(seed, 8 * n);
  const uint64_t ms = static_cast<uint64_t>(uptime_ms);
  const uint64_t in_octets = (2000 + h % 48000) * ms / 1000;
  const uint64_t out_octets = in_octets * (20 + (h >> 32) % 61) / 100;
  return {static_cast<uint32_t>(in_octets),    static_cast<uint32_t>(in_octets / 900),
          static_cast<uint32_t>(ms / 15000),   static_cast<uint32_t>(out_octets),
          static_cast<uint32_t>(out_octets / 250), static_cast<uint32_t>(ms / 60000)};
}

// A locally administered address of the decoy's own; the interfaces' addresses follow one another.
std::string HardwareAddress(std::string_view seed, uint32_t n) {
  return '\x02' + std::string(seed.substr(0, 4)) + static_cast<char>(seed[4] + n - 1);
}

}  // namespace

MIB::MIB(const Settings& s, const sdk::Input& in) {
  const int64_t uptime_ms = sdk::UptimeNanos(in) / 1000000;
  const std::string seed = InterfaceSeed(in);
  // Time ticks are hundredths of a second; a decoy's uptime stays far below their 32-bit wrap.
  const uint32_t uptime_ticks = static_cast<uint32_t>(uptime_ms / 10);
  const bool router = s.device_type == "router", printer = s.device_type == "printer";
  const OID system = {1, 3, 6, 1, 2, 1, 1};
  const OID interfaces = {1, 3, 6, 1, 2, 1, 2};
  const OID ip = {1, 3, 6, 1, 2, 1, 4};
  const OID host = {1, 3, 6, 1, 2, 1, 25};
  const auto add = [this](OID oid, Value v) { objects_.push_back({std::move(oid), std::move(v)}); };

  add(Under(system, {1, 0}), Value::Octets(s.description));
  add(Under(system, {2, 0}), Value::ObjectID({1, 3, 6, 1, 4, 1, 8072, 3, 2, 10}));
  add(Under(system, {3, 0}), Value::Unsigned(tag::kTimeTicks, uptime_ticks));
  add(Under(system, {4, 0}), Value::Octets(s.contact));
  add(Under(system, {5, 0}), Value::Octets(s.hostname));
  add(Under(system, {6, 0}), Value::Octets(s.location));
  add(Under(system, {7, 0}), Value::Integer(router ? 78 : 72));

  const uint32_t count = router ? 2 : 1;
  add(Under(interfaces, {1, 0}), Value::Integer(count));
  for (uint32_t n = 1; n <= count; ++n) {
    const auto col = [&](uint32_t c, Value v) { add(Under(interfaces, {2, 1, c, n}), std::move(v)); };
    const auto counter = [](uint32_t v) { return Value::Unsigned(tag::kCounter32, v); };
    col(1, Value::Integer(n));
    col(2, Value::Octets("eth" + std::to_string(n - 1)));
    col(3, Value::Integer(6));
    col(4, Value::Integer(1500));
    col(5, Value::Unsigned(tag::kGauge32, 1000000000));
    col(6, Value::Octets(HardwareAddress(seed, n)));
    col(7, Value::Integer(1));
    col(8, Value::Integer(1));
    col(9, Value::Unsigned(tag::kTimeTicks, 0));
    const Traffic t = TrafficOf(seed, n, uptime_ms);
    col(10, counter(t.in_octets));
    col(11, counter(t.in_packets));
    col(12, counter(t.in_broadcasts));
    col(13, counter(0));
    col(14, counter(0));
    col(15, counter(0));
    col(16, counter(t.out_octets));
    col(17, counter(t.out_packets));
    col(18, counter(t.out_broadcasts));
    col(19, counter(0));
    col(20, counter(0));
    col(21, Value::Unsigned(tag::kGauge32, 0));
    col(22, Value::ObjectID({0, 0}));
  }

  add(Under(ip, {1, 0}), Value::Integer(router ? 1 : 2));
  add(Under(ip, {2, 0}), Value::Integer(64));

  add(Under(host, {1, 1, 0}), Value::Unsigned(tag::kTimeTicks, uptime_ticks));
  add(Under(host, {1, 5, 0}), Value::Unsigned(tag::kGauge32, 0));
  add(Under(host, {1, 6, 0}), Value::Unsigned(tag::kGauge32, 42));
  add(Under(host, {2, 2, 0}), Value::Integer(262144));
  if (!router && !printer) {
    const OID storage = Under(host, {2, 3, 1});
    add(Under(storage, {1, 1}), Value::Integer(1));
    add(Under(storage, {2, 1}), Value::ObjectID(Under(host, {2, 1, 4})));
    add(Under(storage, {3, 1}), Value::Octets("Data volume"));
    add(Under(storage, {4, 1}), Value::Integer(4096));
    add(Under(storage, {5, 1}), Value::Integer(268435456));
    add(Under(storage, {6, 1}), Value::Integer(67108864));
    add(Under(storage, {7, 1}), Value::Unsigned(tag::kCounter32, 0));
  }
  const OID device = Under(host, {3, 2, 1});
  add(Under(device, {1, 1}), Value::Integer(1));
  add(Under(device, {2, 1}), Value::ObjectID(Under(host, {3, 1, router ? 4u : printer ? 5u : 6u})));
  add(Under(device, {3, 1}),
      Value::Octets(router ? "Ethernet interface" : printer ? "Network printer" : "Network storage"));
  add(Under(device, {5, 1}), Value::Integer(2));
  add(Under(device, {6, 1}), Value::Unsigned(tag::kCounter32, 0));
  if (printer) {
    add(Under(host, {3, 5, 1, 1, 1}), Value::Integer(3));
    add(Under(host, {3, 5, 1, 2, 1}), Value::Octets(std::string(2, '\0')));
  }
  std::sort(objects_.begin(), objects_.end(), [](const Object& a, const Object& b) { return a.oid < b.oid; });
}

const Object* MIB::Find(const OID& oid) const {
  auto it = std::lower_bound(objects_.begin(), objects_.end(), oid,
                             [](const Object& o, const OID& want) { return o.oid < want; });
  return it != objects_.end() && it->oid == oid ? &*it : nullptr;
}

const Object* MIB::Next(const OID& oid) const {
  auto it = std::upper_bound(objects_.begin(), objects_.end(), oid,
                             [](const OID& want, const Object& o) { return want < o.oid; });
  return it == objects_.end() ? nullptr : &*it;
}

bool MIB::HasSibling(const OID& oid) const {
  if (oid.empty()) return false;
  const OID parent(oid.begin(), oid.end() - 1);
  for (const Object& o : objects_) {
    if (o.oid.size() == oid.size() && std::equal(parent.begin(), parent.end(), o.oid.begin())) return true;
  }
  return false;
}

}  // namespace snmp

#include "snmp/mib.h"

#include <algorithm>

namespace snmp {
namespace {

OID Under(OID base, std::initializer_list<uint32_t> arcs) {
  base.insert(base.end(), arcs);
  return base;
}

}  // namespace

MIB::MIB(const Settings& s, uint32_t uptime_ticks) {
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
    col(6, Value::Octets(std::string("\x02\x00\x00\x00\x00", 5) + static_cast<char>(n)));
    col(7, Value::Integer(1));
    col(8, Value::Integer(1));
    col(9, Value::Unsigned(tag::kTimeTicks, 0));
    col(10, counter(1048576));
    col(11, counter(1024));
    col(12, counter(16));
    col(13, counter(0));
    col(14, counter(0));
    col(15, counter(0));
    col(16, counter(524288));
    col(17, counter(512));
    col(18, counter(8));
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

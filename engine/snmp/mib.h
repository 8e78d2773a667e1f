// The synthetic MIB of the decoy agent: MIB-II system, interfaces and ip groups and a few host
// resources objects, shaped by the persona's device type.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sdk/abi.h"
#include "snmp/ber.h"

namespace snmp {

struct Settings {
  std::string device_type;  // "router", "printer" or "nas"
  std::string authentication;
  std::string community;
  std::string hostname;
  std::string description;
  std::string location;
  std::string contact;
};

struct Object {
  OID oid;
  Value value;
};

// The objects in OID order.
class MIB {
 public:
  // The clock and the hardware are the decoy's own: the uptime since its boot, interface
  // addresses and traffic counters derived from the persona's identity, the counters growing with
  // the uptime.
  MIB(const Settings& s, const sdk::Input& in);
  // The object of exactly this OID, or nullptr.
  const Object* Find(const OID& oid) const;
  // The first object after oid in OID order, or nullptr past the end.
  const Object* Next(const OID& oid) const;
  // True when an object shares oid without its last arc (a known table column or scalar group).
  bool HasSibling(const OID& oid) const;

 private:
  std::vector<Object> objects_;
};

}  // namespace snmp

// The UDP traffic policy: token buckets that bound how many datagrams reach an engine worker
// (the whole service, one decoy, one /24 or /64, one source), and repeat suppression of the
// events they produce. Nothing is stored; entries are forgotten after 60 s.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "base/time.h"

namespace core {

class TrafficPolicy {
 public:
  // True when a datagram from `sender` to the decoy may be processed: one token from each of
  // "global" (8/s, burst 16), "module/<id>" (4/s, 8), "prefix/<sourcePrefix>" (4/s, 8) and
  // "source/<sourceIdentity>" (2/s, 4), in this order, stopping at the first refusal. Refused
  // while more than 2048 buckets were looked at within the last 60 s.
  bool AdmitUdp(const std::string& module_id, std::string_view sender, base::Time now);
  // True when an event with this key may be recorded now: once per key and 60 s, for at most
  // 1024 keys at a time.
  bool RecordUdp(const std::string& key, base::Time now);

 private:
  struct Bucket {
    double tokens = 0;
    base::Time at;
  };
  bool Allow(const std::string& key, base::Time now, double rate, double burst);

  std::mutex mu_;
  std::map<std::string, Bucket> buckets_;
  std::map<std::string, base::Time> repeats_;
};

}  // namespace core

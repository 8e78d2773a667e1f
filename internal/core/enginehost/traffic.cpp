#include "core/enginehost/traffic.h"

#include <algorithm>
#include <chrono>

#include "core/enginehost/enginehost.h"

namespace core {
namespace {

constexpr auto kForget = std::chrono::seconds(60);
constexpr size_t kMaxBuckets = 2048;
constexpr size_t kMaxRepeats = 1024;

double Seconds(base::Duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

bool TrafficPolicy::Allow(const std::string& key, base::Time now, double rate, double burst) {
  auto [it, fresh] = buckets_.try_emplace(key, Bucket{burst, now});
  Bucket& b = it->second;
  b.tokens = std::min(burst, b.tokens + std::max(0.0, Seconds(now.Sub(b.at))) * rate);
  b.at = now;
  if (b.tokens < 1) return false;
  b.tokens -= 1;
  return true;
}

bool TrafficPolicy::AdmitUdp(const std::string& module_id, std::string_view sender, base::Time now) {
  std::lock_guard lock(mu_);
  std::erase_if(buckets_, [&](const auto& e) { return now.Sub(e.second.at) > kForget; });
  if (buckets_.size() > kMaxBuckets) return false;
  return Allow("global", now, 8, 16) && Allow("module/" + module_id, now, 4, 8) &&
         Allow("prefix/" + SourcePrefix(sender), now, 4, 8) && Allow("source/" + SourceIdentity(sender), now, 2, 4);
}

bool TrafficPolicy::RecordUdp(const std::string& key, base::Time now) {
  std::lock_guard lock(mu_);
  std::erase_if(repeats_, [&](const auto& e) { return now.Sub(e.second) >= kForget; });
  if (repeats_.contains(key) || repeats_.size() >= kMaxRepeats) return false;
  repeats_[key] = now;
  return true;
}

}  // namespace core

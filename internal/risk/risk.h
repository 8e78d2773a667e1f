// The service risk catalog and the rating of one open TCP service. Pure functions: no input or
// output, no state.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "risk/records.h"

namespace risk {

// One catalog entry; every member is always written.
struct Rule {
  std::string id;
  std::string service;
  std::vector<int64_t> ports;  // empty for rules that are not chosen by port
  std::string level;           // "info", "low", "medium" or "high"
  std::string title;
  std::string reason;
  std::string action;

  template <class V>
  void Fields(V& v) {
    v("id", id);
    v("service", service);
    v("ports", ports);
    v("level", level);
    v("title", title);
    v("reason", reason);
    v("action", action);
  }

  // A new rating from this rule: version 1, port and basis left for the caller.
  Assessment ToAssessment() const;
};

// The 23 catalog rules in their fixed order, a fresh copy on every call.
std::vector<Rule> Catalog();

// The catalog rule with exactly this id, else the `unknown` rule (with no ports).
Rule RuleByID(std::string_view id);

// Rates one open service: the probed service name, the captured banner, whether the service's own
// answer proved the name, and whether the endpoint is one of this system's decoys. Never absent.
Assessment Assess(int64_t port, std::string_view service, std::string_view banner, bool confirmed, bool localDecoy);

// The stronger of two ratings: the higher rank, on equal rank b only when its id sorts strictly
// before a's. An absent rating is weaker than any present one.
std::optional<Assessment> Stronger(const std::optional<Assessment>& a, const std::optional<Assessment>& b);

// "low" 1, "medium" 2, "high" 3, any other level 0.
int Rank(std::string_view level);
// The display word: "Low", "Moderate", "High", else "Info".
std::string Label(std::string_view level);

// The HTTP reading of a banner: the response head's headers (keys lower-cased), whether the banner
// was read through TLS, and whether the status was 401 or 403.
struct BannerHeaders {
  std::optional<std::map<std::string, std::string>> headers;  // none without an HTTP status line
  bool tls = false;
  bool denied = false;
};
BannerHeaders Headers(std::string_view banner);

}  // namespace risk

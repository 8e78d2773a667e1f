// The launch endpoint files by which a running dashboard announces itself to the user's other
// programs: `dashboard-endpoint.json` (its loopback URL, instance, one-time launch token and
// certificate fingerprint) and `dashboard-launch.html` (a local page that opens the dashboard
// with the launch token, keeping the token out of Referer headers). Both are private (0600) and
// each is replaced in one rename. The operations keep no state; any task may call them.
#pragma once

#include <string>

#include "base/error.h"
#include "base/json.h"

namespace desktop {

struct Endpoint {
  std::string url;        // http://<loopback>:<port>/
  std::string instance;   // 64 hexadecimal characters
  std::string bootstrap;  // the launch token, 64 hexadecimal characters
  std::string certificateSha256;  // the remote-access certificate, 64 upper-case hex digits

  template <class V>
  void Fields(V& v) {
    v("url", url);
    v("instance", instance);
    v("bootstrap", bootstrap);
    v("certificateSha256", certificateSha256, base::json::kOmitEmpty);
  }
};

// Writes both files; "invalid dashboard URL" when the URL does not parse (the endpoint file is
// already replaced then). The first failure is returned.
base::Status SaveEndpoint(const std::string& data_dir, const std::string& url, const std::string& instance,
                          const std::string& token, const std::string& certificate_sha256);

// Removes both files when the endpoint file names this instance; otherwise leaves them.
void RemoveEndpoint(const std::string& data_dir, const std::string& instance);

// The URL of a live local dashboard, or "" (every failure means: none is live). Live: the
// endpoint file is well-formed, names a plain-http loopback URL with a port and the path "/",
// and its "api/health" answers 200 within 1 s with the endpoint's instance in
// X-Vellastone-Instance (or, when that is absent, in the earlier X-Varrowe-Instance).
std::string ExistingURL(const std::string& data_dir);

// The endpoint of the live dashboard: "private dashboard launch metadata is unavailable" for a
// missing, linked, shared or oversized file, "invalid dashboard launch metadata" for a malformed
// one, "dashboard instance changed" when its dashboard is not the live one.
base::Result<Endpoint> ReadLaunchEndpoint(const std::string& data_dir);

// The file URL of the launch page, with the target as its fragment when ValidTarget accepts it.
std::string LaunchURL(const std::string& data_dir, const std::string& target);

// Opens LaunchURL(data_dir, target) in an application window of the first of "chromium",
// "chromium-browser", "google-chrome" and "microsoft-edge" on the search path that starts, else
// through "xdg-open". Never waits for the browser (a background task reaps it) and never fails.
void OpenLaunchPage(const std::string& data_dir, const std::string& target);

}  // namespace desktop

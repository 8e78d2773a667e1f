#include "risk/risk.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/strings.h"

namespace risk {
namespace {

constexpr size_t kBannerLimit = 2048;

const std::vector<Rule>& CatalogRules() {
  static const std::vector<Rule> rules = {
      {"ssh", "SSH", {22, 2222}, "medium", "Remote command access",
       "Remote login can give an authorized user control of this device. An open service does not show whether its "
       "accounts are secure.",
       "Turn off remote login if you do not use it. Otherwise restrict it to trusted devices, use keys or a strong "
       "unique password, and keep the device updated."},
      {"telnet", "Telnet", {23, 2323}, "medium", "Unencrypted remote login",
       "Telnet normally sends commands and sign-in details without encryption.",
       "Disable Telnet in the device settings and use SSH or the vendor\u2019s secure management option. Update the "
       "device firmware."},
      {"ftp", "FTP", {21}, "medium", "File-transfer access",
       "Traditional FTP can send files and sign-in details without encryption. This scan has not checked whether "
       "encryption is required.",
       "Disable FTP if unused. Otherwise require encrypted transfer, turn off anonymous access, and restrict access to "
       "trusted devices."},
      {"rdp", "Remote Desktop", {3389, 3390}, "medium", "Remote desktop access",
       "Remote desktop access can let someone sign in to and control this computer.",
       "Turn off Remote Desktop if unused. Otherwise require Network Level Authentication, strong unique credentials "
       "and current updates; allow only trusted devices or a VPN."},
      {"ard", "Apple Remote Desktop", {3283}, "medium", "Mac remote administration",
       "This port is commonly used for Apple remote management. An open port does not prove unauthorized access.",
       "Turn off Remote Management in macOS Sharing if unused. Otherwise allow only trusted administrators and "
       "devices, and keep macOS updated."},
      {"afp", "Apple file sharing", {548}, "medium", "Legacy Mac file sharing",
       "AFP may expose shared folders on older Macs or network storage. Guest access and authentication have not been "
       "checked.",
       "Disable AFP if unused. Prefer current SMB file sharing, remove guest access, review shared folders and update "
       "the Mac or storage device."},
      {"vnc", "Screen sharing", {5800, 5900, 5901, 5902}, "medium", "Screen control available",
       "Screen sharing may allow remote viewing and control. Authentication and encryption have not been verified.",
       "Disable screen sharing if unused. Otherwise require authentication, use an encrypted connection and restrict "
       "it to trusted devices."},
      {"adb", "Android debugging", {5037, 5555}, "medium", "Developer access to a device",
       "Android debugging can install apps and send commands. This scan has not tested pairing or authorization.",
       "Turn off network or wireless debugging unless you are using it. Remove unfamiliar paired computers and update "
       "the device."},
      {"winrm", "Windows management", {5985, 5986}, "medium", "Remote administration",
       "Windows management allows authorized administrators to run commands remotely.",
       "Disable remote management if unused. Otherwise limit allowed computers, require secure authentication and "
       "keep Windows updated."},
      {"docker", "Docker management", {2375, 2376}, "medium", "Container administration",
       "A Docker management endpoint can control containers and may give control of the host computer.",
       "Keep the Docker API local unless remote access is required. Restrict remote access to administrators and "
       "protect it with SSH or client-certificate TLS."},
      {"database", "Database",
       {1433, 1521, 3306, 5432, 5984, 6379, 6380, 7001, 9042, 9200, 9300, 11211, 27017, 27018}, "medium",
       "Direct access to stored data",
       "A database or cache should usually be reachable only by the applications that use it. Authentication has not "
       "been checked.",
       "Restrict this service to the application\u2019s computer or trusted network. Require authentication and "
       "updates; disable external access if it is unnecessary."},
      {"smb", "Windows file sharing", {139, 445}, "medium", "Shared files available",
       "File sharing may expose folders to other devices. This scan has not checked folder permissions or the SMB "
       "version.",
       "Review shared folders and remove guest or unnecessary access. Disable SMB1 if present, install updates and "
       "keep file sharing off untrusted networks."},
      {"nfs", "Network file sharing", {111, 2049}, "medium", "Network file access",
       "Network file services can expose shared files. Access restrictions have not been checked.",
       "Restrict shares to the devices that need them, remove unused exports and use read-only access where "
       "possible."},
      {"rsync", "File synchronization", {873}, "medium", "File synchronization access",
       "A synchronization service may expose readable or writable file areas.",
       "Disable unused synchronization shares. Require authentication and restrict allowed computers; use an "
       "encrypted transport for sensitive files."},
      {"x11", "X11 display", {6000, 6001}, "medium", "Remote display access",
       "A network display service may allow screen access or input when poorly restricted.",
       "Disable network listening for X11 unless required. Use authenticated SSH forwarding instead of exposing the "
       "display directly."},
      {"mqtt", "IoT message broker", {1883, 8883}, "medium", "Device messaging controls",
       "A message broker can carry sensor readings and device commands. Topic permissions and authentication have not "
       "been verified.",
       "Require client authentication, restrict who can publish or subscribe, and use TLS. Disable anonymous access "
       "unless it is deliberately limited."},
      {"camera", "Camera service", {554, 8554, 9000}, "medium", "Camera or stream access",
       "Camera services can expose video or device controls. This scan has not tried to view a stream or sign in.",
       "Set a strong unique camera password, update firmware, and disable unused streaming or remote access. Keep "
       "camera services off guest and public networks."},
      {"web", "Web service", {80, 81, 443, 8000, 8080, 8081, 8443, 8888}, "low", "Review this web service",
       "A web page or API is available to devices on this network. Its purpose and access controls may need review.",
       "Check that you recognize this service. If it is a settings page, use a unique password and HTTPS when "
       "supported; disable it if it is not needed."},
      {"printer", "Printer service", {515, 631, 9100}, "low", "Review printer access",
       "Other devices may be able to submit print jobs or access printer settings.",
       "Confirm this is your printer. Review who can print, protect its settings with a password and install "
       "available firmware updates."},
      {"media", "Media sharing", {3689, 5000, 7000, 8008, 8009, 8060, 8096, 8123, 32400}, "low",
       "Review media or device sharing", "A media, casting or home-device service may be available to nearby devices.",
       "Check that this service is expected. Review guest access and pairing settings, and disable sharing features "
       "you do not use."},
      {"dns", "DNS", {53}, "low", "Review network name service",
       "This device may answer network name lookups. This is expected on many home routers.",
       "Confirm this is your router or an intended DNS server. Keep it updated and avoid exposing it outside your home "
       "network."},
      {"mail", "Mail service", {25, 110, 143, 465, 587, 993, 995}, "low", "Review mail access",
       "A mail service is available. This may be expected on a mail server, but unusual on a home device.",
       "Confirm that you intended to run a mail service. Require authentication and encryption, and disable unused "
       "listeners."},
      {"secure-files", "Encrypted file transfer", {990}, "low", "Review encrypted file access",
       "Encrypted file transfer appears to be available; account and folder permissions are still important.",
       "Confirm that you use this service. Review account permissions and remove anonymous or unnecessary access."},
  };
  return rules;
}

// The rules that the assessment applies beyond the catalog; none is chosen by port.
const Rule kLocalDecoy{"local-decoy", "Vellastone decoy", {}, "info", "Your monitoring decoy",
                       "This endpoint is a Vellastone simulation included in the scan.",
                       "Review its configuration in Decoys if needed. Its presence is expected while monitoring is "
                       "enabled."};
const Rule kSSH1{"ssh1", "Legacy SSH", {}, "high", "Obsolete remote-login protocol",
                 "The service advertises SSH version 1, an obsolete remote-login protocol. This is a protocol warning, "
                 "not a confirmed break-in.",
                 "Disable SSH version 1 now. Update the device and enable SSH version 2, or turn off remote login until "
                 "a secure option is available."};
const Rule kDockerHTTP{"docker-http", "Docker management", {}, "high", "Unencrypted device-control endpoint",
                       "HTTP response headers identify a Docker API over an unencrypted connection. Poorly protected "
                       "access can control the host; permissions have not been tested.",
                       "Restrict this endpoint to the local computer or trusted administrators now. Disable plain HTTP "
                       "access and use SSH or client-certificate TLS."};
const Rule kHTTPBasic{"http-basic", "Web sign-in", {}, "medium", "Sign-in offered without encryption",
                      "This web service offers Basic authentication over plain HTTP. Sign-in details can be exposed on "
                      "the network.",
                      "Enable HTTPS before signing in, or disable remote access to this page. If you have used a real "
                      "password here on an untrusted network, change it through a secure connection."};
const Rule kLegacyWeb{"legacy-web", "Legacy IIS web server", {}, "medium", "Check older server software",
                      "The response advertises IIS 6, associated with an unsupported Windows generation. Advertised "
                      "versions can be masked or inaccurate; confirm the installed software.",
                      "Check the device maker for current firmware or software. Disable unused web administration; "
                      "replace an unsupported device if no security updates are available."};
const Rule kUnknown{"unknown", "Unidentified service", {}, "low", "Review an unfamiliar service",
                    "A connection point responded, but the application behind it is not identified.",
                    "Check which application or device feature uses this port. If you do not recognize it, review the "
                    "device settings before deciding whether to disable it."};

constexpr std::string_view kPortHint = "Port hint \u00b7 service not confirmed";
constexpr std::string_view kAPIHint = "Port hint \u00b7 API not confirmed";

Assessment Build(const Rule& rule, int64_t port, std::string_view basis) {
  Assessment a = rule.ToAssessment();
  a.port = port;
  a.basis = std::string(basis);
  return a;
}

// Catalog ids of service names that an answer proved.
std::string_view IdentifiedID(std::string_view service) {
  static const std::map<std::string, std::string, std::less<>> ids = {
      {"ftp", "ftp"},          {"ssh", "ssh"},           {"adb", "adb"},           {"rdp", "rdp"},
      {"vnc", "vnc"},          {"rfb", "vnc"},           {"telnet", "telnet"},     {"mqtt", "mqtt"},
      {"http", "web"},         {"https", "web"},         {"rtsp", "camera"},       {"onvif", "camera"},
      {"reolink", "camera"},   {"baichuan", "camera"},   {"redis", "database"},    {"mysql", "database"},
      {"mongodb", "database"}, {"postgres", "database"}, {"postgresql", "database"}, {"memcached", "database"},
      {"elasticsearch", "database"},
  };
  auto it = ids.find(base::ToLower(service));
  return it == ids.end() ? std::string_view() : std::string_view(it->second);
}

std::string_view Cut(std::string_view banner) { return banner.substr(0, std::min(banner.size(), kBannerLimit)); }

}  // namespace

Assessment Rule::ToAssessment() const {
  Assessment a;
  a.version = 1;
  a.id = id;
  a.level = level;
  a.title = title;
  a.reason = reason;
  a.action = action;
  a.service = service;
  return a;
}

std::vector<Rule> Catalog() { return CatalogRules(); }

Rule RuleByID(std::string_view id) {
  for (const Rule& r : CatalogRules()) {
    if (r.id == id) return r;
  }
  return kUnknown;
}

int Rank(std::string_view level) {
  if (level == "low") return 1;
  if (level == "medium") return 2;
  if (level == "high") return 3;
  return 0;
}

std::string Label(std::string_view level) {
  if (level == "low") return "Low";
  if (level == "medium") return "Moderate";
  if (level == "high") return "High";
  return "Info";
}

std::optional<Assessment> Stronger(const std::optional<Assessment>& a, const std::optional<Assessment>& b) {
  if (!b) return a;
  if (!a) return b;
  const int ra = Rank(a->level), rb = Rank(b->level);
  if (rb > ra) return b;
  if (rb == ra && b->id < a->id) return b;
  return a;
}

BannerHeaders Headers(std::string_view banner) {
  BannerHeaders out;
  std::string text(Cut(banner));
  out.tls = text.starts_with("TLS 1.");
  for (size_t pos; (pos = text.find("\r\n")) != std::string::npos;) text.replace(pos, 2, "\n");
  const std::vector<std::string> lines = base::Split(text, '\n');
  const size_t examined = out.tls ? 6 : 1;
  size_t status = lines.size();
  for (size_t i = 0; i < lines.size() && i < examined; ++i) {
    if (lines[i].size() >= 7 && lines[i].starts_with("HTTP/1.")) {
      status = i;
      break;
    }
  }
  if (status == lines.size()) return out;
  std::vector<std::string> fields;
  {
    std::string_view rest = lines[status];
    while (!rest.empty()) {
      const size_t start = rest.find_first_not_of(" \t\v\f\r");
      if (start == std::string_view::npos) break;
      rest.remove_prefix(start);
      const size_t end = rest.find_first_of(" \t\v\f\r");
      fields.emplace_back(rest.substr(0, end));
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end);
    }
  }
  if (fields.size() < 2) return out;
  std::map<std::string, std::string> headers;
  for (size_t i = status + 1; i < lines.size() && !lines[i].empty(); ++i) {
    const size_t colon = lines[i].find(':');
    if (colon == std::string::npos) continue;
    std::string_view line = lines[i];
    headers[base::ToLower(base::TrimSpace(line.substr(0, colon)))] = std::string(base::TrimSpace(line.substr(colon + 1)));
  }
  out.headers = std::move(headers);
  out.denied = fields[1] == "401" || fields[1] == "403";
  return out;
}

Assessment Assess(int64_t port, std::string_view service, std::string_view fullBanner, bool confirmed,
                  bool localDecoy) {
  if (localDecoy) return Build(kLocalDecoy, port, "Local listener");
  const std::string_view banner = Cut(fullBanner);
  if (banner.starts_with("SSH-1.") && !banner.starts_with("SSH-1.99-")) return Build(kSSH1, port, "Protocol greeting");
  const BannerHeaders http = Headers(banner);
  if (http.headers) {
    const auto& h = *http.headers;
    auto value = [&](const char* key) {
      auto it = h.find(key);
      return it == h.end() ? std::string() : base::ToLower(it->second);
    };
    if (h.contains("api-version") && h.contains("docker-experimental") && !http.tls && !http.denied) {
      return Build(kDockerHTTP, port, "HTTP response headers");
    }
    if (value("www-authenticate").starts_with("basic") && !http.tls) {
      return Build(kHTTPBasic, port, "HTTP response headers");
    }
    if (value("server").starts_with("microsoft-iis/6.")) return Build(kLegacyWeb, port, "HTTP Server header");
  }

  std::string id;
  std::string_view basis = kPortHint;
  if (banner.starts_with("SSH-2.") || banner.starts_with("SSH-1.99-")) {
    id = "ssh";
    basis = "Protocol greeting";
  } else if (banner.starts_with("RFB 003.")) {
    id = "vnc";
    basis = "Protocol greeting";
  } else if (confirmed) {
    id = IdentifiedID(service);
    if (!id.empty()) basis = "Identified response";
  }
  if (id == "web" && (port == 2375 || port == 2376 || port == 5984 || port == 5985 || port == 5986 || port == 9200)) {
    id.clear();
    basis = kAPIHint;
  }
  if (id.empty()) {
    for (const Rule& r : CatalogRules()) {
      if (std::find(r.ports.begin(), r.ports.end(), port) != r.ports.end()) {
        id = r.id;
        break;
      }
    }
  }
  const Rule rule = RuleByID(id);
  Assessment a = Build(rule, port, basis);
  if (basis.starts_with("Port hint")) {
    a.reason = fmt::format("Port {} is commonly used for {}, but the service is not confirmed. {}", port, rule.service,
                           rule.reason);
  }
  return a;
}

}  // namespace risk

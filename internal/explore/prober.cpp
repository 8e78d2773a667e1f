#include "explore/prober.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <map>
#include <thread>

#include <fmt/format.h>

#include "explore/steps.h"

namespace explore {
namespace {

constexpr std::array<int, 10> kTLSPorts = {443, 465, 636, 993, 995, 2376, 5001, 5986, 8443, 8883};
constexpr std::array<int, 26> kHTTPPorts = {80,   81,   443,  3000, 5000, 5001, 5357, 5985, 5986,
                                            7000, 8000, 8008, 8080, 8081, 8088, 8096, 8123, 8200,
                                            8443, 8834, 8888, 9001, 9090, 9200, 10000, 32400};

const std::map<int, std::string>& ServiceNames() {
  static const std::map<int, std::string> names = {
      {21, "FTP"},           {22, "SSH"},
      {23, "Telnet"},        {25, "SMTP"},
      {53, "DNS"},           {80, "HTTP"},
      {81, "HTTP"},          {88, "Kerberos"},
      {110, "POP3"},         {111, "RPC"},
      {135, "MS RPC"},       {139, "NetBIOS"},
      {143, "IMAP"},         {389, "LDAP"},
      {443, "HTTPS"},        {445, "SMB"},
      {465, "SMTP over TLS"}, {515, "LPD"},
      {548, "AFP"},          {554, "RTSP"},
      {587, "SMTP"},         {631, "IPP"},
      {636, "LDAP over TLS"}, {873, "rsync"},
      {902, "VMware"},       {993, "IMAP over TLS"},
      {995, "POP3 over TLS"}, {1080, "SOCKS"},
      {1433, "SQL Server"},  {1521, "Oracle"},
      {1723, "PPTP"},        {1883, "MQTT"},
      {2049, "NFS"},         {2375, "Docker"},
      {2376, "Docker over TLS"}, {3306, "MySQL"},
      {3389, "Remote Desktop"}, {3689, "DAAP"},
      {5357, "WSD"},         {5432, "PostgreSQL"},
      {5555, "ADB"},         {5800, "VNC web"},
      {5900, "VNC / Screen Sharing"}, {5985, "WinRM"},
      {5986, "WinRM over TLS"}, {6000, "X11"},
      {6379, "Redis"},       {7000, "AirPlay / HTTP"},
      {8008, "Cast / HTTP"}, {8009, "Cast"},
      {8096, "Media server"}, {8123, "Home Assistant"},
      {8554, "RTSP"},        {8883, "MQTT over TLS"},
      {9000, "Camera / media"}, {9100, "Printer"},
      {9200, "Elasticsearch"}, {9418, "Git"},
      {11211, "Memcached"},  {32400, "Plex"},
  };
  return names;
}

}  // namespace

std::string ServiceName(int port) {
  const auto& names = ServiceNames();
  if (auto it = names.find(port); it != names.end()) return it->second;
  return HTTPPort(port) ? "HTTP" : "Unknown";
}

bool TLSPort(int port) { return std::find(kTLSPorts.begin(), kTLSPorts.end(), port) != kTLSPorts.end(); }
bool HTTPPort(int port) { return std::find(kHTTPPorts.begin(), kHTTPPorts.end(), port) != kHTTPPorts.end(); }

bool Pace::Wait(std::stop_token stop) {
  Clock::time_point slot;
  {
    std::lock_guard lock(mu_);
    slot = std::max(next_, Clock::now());
    next_ = slot + period_;
  }
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  return !cv.wait_until(lock, stop, slot, [] { return false; }) && !stop.stop_requested();
}

bool NetworkProber::Wait(std::stop_token stop) {
  if (!pace) return !stop.stop_requested();
  return pace->Wait(stop);
}

Result NetworkProber::Probe(std::stop_token stop, const std::string& address, int port) {
  if (port == 0) return Discover(stop, address);
  Result r;
  r.ip = address;
  r.port = port;
  r.state = "no-response";
  r.service = ServiceName(port);
  if (skip && skip(address, port)) {
    if (!includeLocalDecoys) {
      r.state = "excluded";
      r.note = "Vellastone decoy";
      return r;
    }
    r.localDecoy = true;
  }
  if (!Wait(stop)) {
    r.state = "cancelled";
    return r;
  }
  const StopSignal signal(stop);
  const auto start = Clock::now();
  Dialed dialed = Dial(signal, address, port, source, start + timeout);
  r.latencyMs = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  if (!dialed.fd) {
    if (dialed.stopped || stop.stop_requested()) {
      r.state = "cancelled";
    } else if (dialed.error == ECONNREFUSED) {
      r.state = "closed";
      r.method = "TCP refused";
    } else if (!dialed.timedOut && dialed.error != ETIMEDOUT && dialed.error != EAGAIN) {
      r.state = "error";
      r.note = "Connection unavailable";
    }
    return r;
  }
  r.state = "open";
  r.method = "TCP connected";
  if (banners) ReadBanner(signal, dialed.fd.get(), address, port, redact, r);
  return r;
}

Result NetworkProber::Discover(std::stop_token stop, const std::string& address) {
  Result r;
  r.ip = address;
  r.state = "no-response";
  if (!Wait(stop)) {
    r.state = "cancelled";
    return r;
  }
  const auto start = Clock::now();
  Echo echo;
  if (auto ip = base::IPAddr::Parse(address)) {
    const StopSignal signal(stop);
    echo = Ping(signal, source, *ip, start + timeout);
  } else {
    echo.unavailable = true;
  }
  if (echo.replied) {
    r.state = "reachable";
    r.method = "ICMP echo";
    r.latencyMs = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    return r;
  }
  r.note = echo.unavailable ? "ICMP unavailable; used TCP discovery" : "No ICMP reply; used TCP discovery";
  NetworkProber tcp = *this;
  tcp.banners = false;
  for (int port : {443, 80, 22}) {
    const Result probe = tcp.Probe(stop, address, port);
    if (probe.state == "open" || probe.state == "closed") {
      r.state = "reachable";
      r.method = fmt::format("{} \u00b7 {}/tcp", probe.method, port);
      r.latencyMs = probe.latencyMs;
      return r;
    }
    if (probe.state == "cancelled") {
      r.state = "cancelled";
      return r;
    }
  }
  return r;
}

}  // namespace explore

#include "sdk/identity.h"

#include "sdk/encoding.h"
#include "sdk/sha256.h"
#include "sdk/text.h"

namespace sdk {

std::string Identity(const Input& in, std::string_view label) {
  std::string base(in.persona.Get("identity"));
  if (base.empty()) {
    base = std::string(in.persona.Get("hostname")) + "/" + std::string(in.persona.Get("serverName"));
  }
  base += '/';
  base += label;
  return SHA256Hex(base);
}

uint64_t IdentityNumber(const Input& in, std::string_view label) {
  const std::string h = Identity(in, label);
  uint64_t n = 0;
  for (size_t i = 0; i < 16; ++i) n = n << 4 | static_cast<uint64_t>(HexValue(h[i]));
  return n;
}

std::string IdentityValue(const Input& in, std::string_view key, std::string_view fallback) {
  const std::string_view v = in.persona.Get(key);
  bool ok = !v.empty() && v.size() <= 128;
  for (unsigned char c : v) {
    if (c < 32 || c == 127) ok = false;
  }
  return std::string(ok ? v : fallback);
}

std::string DeviceSerial(const Input& in) {
  std::string fallback = Identity(in, "serial").substr(0, 16);
  for (char& c : fallback) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return IdentityValue(in, "serial", fallback);
}

std::string UUIDFromHex(std::string_view h) {
  return Cat({h.substr(0, 8), "-", h.substr(8, 4), "-4", h.substr(13, 3), "-a", h.substr(17, 3), "-", h.substr(20, 12)});
}

std::string DeviceUUID(const Input& in) { return UUIDFromHex(Identity(in, "uuid")); }

std::string CameraInfoXML(const Input& in) {
  const auto element = [](std::string_view name, std::string_view text) {
    return "<" + std::string(name) + ">" + EscapeXML(text) + "</" + std::string(name) + ">";
  };
  return "<DeviceInfo version=\"1.1\">" + element("name", IdentityValue(in, "cameraName", "Camera")) +
         element("type", "IPC") + element("model", IdentityValue(in, "cameraModel", "RLC-510A")) +
         element("serialNumber", DeviceSerial(in)) +
         element("firmwareVersion", IdentityValue(in, "cameraFirmware", "v3.0.0")) + element("hardwareVersion", "IPC") +
         element("channelNum", "1") + "</DeviceInfo>";
}

}  // namespace sdk

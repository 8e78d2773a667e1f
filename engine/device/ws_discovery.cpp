// The ONVIF camera's discovery: a WS-Discovery Probe datagram is answered with one ProbeMatch
// that points at the camera's device service. The web front answers everything else.
#include <string>
#include <vector>

#include "device/events.h"
#include "device/helpers.h"
#include "device/protocols.h"
#include "device/web.h"
#include "sdk/encoding.h"
#include "sdk/identity.h"
#include "sdk/system.h"
#include "sdk/text.h"
#include "sdk/xml.h"

namespace decoys {
namespace {

constexpr std::string_view kSoap = "http://www.w3.org/2003/05/soap-envelope";
constexpr std::string_view kAddressing = "http://schemas.xmlsoap.org/ws/2004/08/addressing";
constexpr std::string_view kDiscovery = "http://schemas.xmlsoap.org/ws/2005/04/discovery";
constexpr std::string_view kProbeAction = "http://schemas.xmlsoap.org/ws/2005/04/discovery/Probe";
constexpr size_t kMaxDepth = 16;
constexpr size_t kMaxDatagram = 1200;

// The message id of a WS-Discovery Probe envelope, or nullopt for anything else.
std::optional<std::string> ProbeMessageID(std::string_view doc) {
  sdk::xml::Reader reader(doc);
  sdk::xml::Token t;
  std::vector<sdk::xml::Name> open;
  std::optional<std::string> id;
  std::string action;
  bool probe = false, envelope = false;
  const auto is = [](const sdk::xml::Name& n, std::string_view space, std::string_view local) {
    return n.space == space && n.local == local;
  };
  while (reader.Next(t)) {
    if (t.kind == sdk::xml::Kind::kStart) {
      open.push_back(t.name);
      if (open.size() > kMaxDepth) return std::nullopt;
      if (open.size() == 1) envelope = is(t.name, kSoap, "Envelope");
      if (open.size() == 3 && envelope && is(open[1], kSoap, "Header") && is(t.name, kAddressing, "MessageID")) id.emplace();
      if (open.size() == 3 && envelope && is(open[1], kSoap, "Body") && is(t.name, kDiscovery, "Probe")) probe = true;
    } else if (t.kind == sdk::xml::Kind::kEnd) {
      open.pop_back();
    } else if (open.size() == 3 && envelope && is(open[1], kSoap, "Header")) {
      if (is(open[2], kAddressing, "MessageID") && id) *id += t.text;
      if (is(open[2], kAddressing, "Action")) action += t.text;
    }
  }
  if (!reader.Error().empty() || !envelope || !probe || !id || sdk::TrimSpace(action) != kProbeAction) return std::nullopt;
  const std::string_view trimmed = sdk::TrimSpace(*id);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// A message id of its own for every message: a random version-4 UUID.
std::string FreshMessageID() { return "urn:uuid:" + sdk::UUIDFromHex(sdk::HexEncode(sdk::RandomBytes(16))); }

// The device's answer to the probe of relates_to; the device itself is named by its endpoint
// address, which stays the same from answer to answer.
std::string ProbeMatches(const sdk::Input& in, std::string_view relates_to) {
  const std::string uuid = "urn:uuid:" + sdk::DeviceUUID(in);
  return sdk::Cat({"<?xml version=\"1.0\" encoding=\"UTF-8\"?><s:Envelope xmlns:s=\"", kSoap, "\" xmlns:a=\"", kAddressing,
                   "\" xmlns:d=\"", kDiscovery, "\" xmlns:dn=\"http://www.onvif.org/ver10/network/wsdl\"><s:Header><a:MessageID>",
                   FreshMessageID(), "</a:MessageID><a:RelatesTo>", sdk::EscapeXML(relates_to),
                   "</a:RelatesTo><a:Action>", kDiscovery,
                   "/ProbeMatches</a:Action></s:Header><s:Body><d:ProbeMatches><d:ProbeMatch><a:EndpointReference><a:Address>",
                   uuid,
                   "</a:Address></a:EndpointReference><d:Types>dn:NetworkVideoTransmitter</d:Types>"
                   "<d:Scopes>onvif://www.onvif.org/name/NetworkCamera</d:Scopes><d:XAddrs>",
                   sdk::EscapeXML(sdk::Cat({"http://", URLHost(in), ":8080/onvif/device_service"})),
                   "</d:XAddrs><d:MetadataVersion>1</d:MetadataVersion></d:ProbeMatch></d:ProbeMatches></s:Body></s:Envelope>"});
}

sdk::Output Discovery(const sdk::Input& in) {
  const std::optional<std::string> id = ProbeMessageID(in.data);
  if (!id) return {};
  sdk::Output out;
  out.events.push_back(MakeEvent("discovery", "Looked for network cameras", "ONVIF WS-Discovery Probe", "info"));
  // A message id so long that the answer would break the datagram bound gets no answer.
  std::string answer = ProbeMatches(in, *id);
  if (answer.size() <= std::min(kMaxDatagram, 4 * in.data.size())) out.data = std::move(answer);
  return out;
}

}  // namespace

sdk::Output ServeOnvif(const Decoy& decoy, const sdk::Input& in, State& st) {
  if (in.kind == sdk::kCallDatagram) return Discovery(in);
  return ServeWebDevice(decoy, in, st);
}

}  // namespace decoys

#include "device/onvif_service.h"

#include "device/helpers.h"
#include "sdk/identity.h"
#include "sdk/text.h"
#include "sdk/xml.h"

namespace decoys {
namespace {

std::string Element(std::string_view name, std::string_view text) {
  return sdk::Cat({"<", name, ">", sdk::EscapeXML(text), "</", name, ">"});
}

std::string Answer(const sdk::Input& in, std::string_view body) {
  if (body.find("GetDeviceInformation") != std::string_view::npos) {
    return sdk::Cat({"<tds:GetDeviceInformationResponse><tds:Manufacturer>Reolink</tds:Manufacturer>",
                     Element("tds:Model", PersonaValue(in, "cameraModel", "RLC-510A")),
                     Element("tds:FirmwareVersion", PersonaValue(in, "cameraFirmware", "v3.0.0")),
                     Element("tds:SerialNumber", sdk::DeviceSerial(in)),
                     "<tds:HardwareId>IPC</tds:HardwareId></tds:GetDeviceInformationResponse>"});
  }
  if (body.find("GetSystemDateAndTime") != std::string_view::npos) {
    return "<tds:GetSystemDateAndTimeResponse><tds:SystemDateAndTime><tt:DateTimeType>NTP</tt:DateTimeType>"
           "<tt:DaylightSavings>false</tt:DaylightSavings></tds:SystemDateAndTime></tds:GetSystemDateAndTimeResponse>";
  }
  if (body.find("GetCapabilities") != std::string_view::npos) {
    const std::string base = sdk::EscapeXML(sdk::Cat({"http://", URLHost(in), ":8080/onvif/"}));
    return sdk::Cat({"<tds:GetCapabilitiesResponse><tds:Capabilities><tt:Device><tt:XAddr>", base,
                     "device_service</tt:XAddr></tt:Device><tt:Media><tt:XAddr>", base,
                     "media_service</tt:XAddr></tt:Media></tds:Capabilities></tds:GetCapabilitiesResponse>"});
  }
  if (body.find("GetProfiles") != std::string_view::npos) {
    return "<trt:GetProfilesResponse><trt:Profiles token=\"main\" fixed=\"true\"><tt:Name>Main stream</tt:Name>"
           "</trt:Profiles></trt:GetProfilesResponse>";
  }
  return "<s:Fault><s:Code><s:Value>s:Receiver</s:Value></s:Code><s:Reason><s:Text xml:lang=\"en\">Action not "
         "supported</s:Text></s:Reason></s:Fault>";
}

}  // namespace

std::string OnvifAnswer(const sdk::Input& in, std::string_view body) {
  return sdk::Cat({"<?xml version=\"1.0\" encoding=\"UTF-8\"?><s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\" "
                   "xmlns:tds=\"http://www.onvif.org/ver10/device/wsdl\" xmlns:trt=\"http://www.onvif.org/ver10/media/wsdl\" "
                   "xmlns:tt=\"http://www.onvif.org/ver10/schema\"><s:Body>",
                   Answer(in, body), "</s:Body></s:Envelope>"});
}

}  // namespace decoys

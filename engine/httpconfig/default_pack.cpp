// The default HTTP rules pack, the same bytes in the service and in the engines. The service hands
// it to the router, camera and onvif decoys; an engine given no pack uses it too.
#include "httpconfig/httpconfig.h"

namespace httpconfig {

std::string_view DefaultPackText() {
  static constexpr std::string_view kText = R"yaml(version: 1
# Routing is ordered and the first matching route wins. Every response is synthetic; none is copied from any vendor firmware.
routes:
- id: onvif
  device: ONVIF camera
  match:
    pathRegex: '^/onvif(?:/|$)'
  response:
    builtin: onvif
- id: reolink-api
  device: Reolink camera
  match:
    paths: [/cgi-bin/api.cgi]
  response:
    builtin: reolink
- id: asus-login
  device: ASUS router
  source: Sign-in paths of this router family as requested by internet-wide scanners; the page is a generic sign-in form
  match:
    paths: [/Main_Login.asp, /login.cgi]
  response:
    builtin: login
    headers:
      Server: httpd/2.0
- id: qnap-login
  device: QNAP NAS
  source: Sign-in paths of this storage family as requested by internet-wide scanners; the page is a generic sign-in form
  match:
    paths: [/cgi-bin/, /cgi-bin/html/login.html]
  response:
    builtin: login
- id: synology
  device: Synology NAS
  match:
    pathRegex: '^/(?:webman|webapi)(?:/|$)'
  response:
    builtin: login
    headers:
      Server: nginx
- id: hikvision
  device: Hikvision camera
  match:
    pathRegex: '^/(?:ISAPI|SDK|doc)(?:/|$)'
  response:
    basicAuth: true
    headers:
      Content-Type: application/xml
    body: '<DeviceInfo><deviceName>Network Camera</deviceName><deviceType>IPCamera</deviceType></DeviceInfo>'
- id: dahua
  device: Dahua camera
  match:
    paths: [/RPC2, /RPC2_Login, /cgi-bin/magicBox.cgi]
  response:
    headers:
      Content-Type: application/json
    body: '{"result":false,"error":{"code":268632079,"message":"Authentication required"}}'
- id: router-hnap
  device: HNAP router
  match:
    paths: [/HNAP1, /HNAP1/]
  response:
    status: 401
    headers:
      Content-Type: application/xml
    body: '<Response><Result>ERROR</Result></Response>'
- id: openwrt
  device: OpenWrt router
  match:
    pathRegex: '^/cgi-bin/luci(?:/|$)'
  response:
    builtin: login
- id: media
  device: Media server
  match:
    paths: [/identity, /System/Info/Public]
  response:
    headers:
      Content-Type: application/json
    body: '{"Name":"Home Media","Version":"1.0.0","LocalAddress":""}'
- id: printer
  device: Network printer
  match:
    pathRegex: '^/(?:hp/device|DevMgmt|ipp)(?:/|$)'
  response:
    builtin: login
- id: device-api
  device: Home router
  match:
    pathRegex: '^/api/'
  response:
    builtin: status
- id: home
  device: Network device
  match:
    paths: [/, /login, /login.html, /index.html, /admin, /admin/]
  response:
    builtin: login
- id: fallback
  device: Network device
  match: {}
  response:
    status: 404
    headers:
      Content-Type: text/plain
    body: Not found
detections:
- id: shell-injection
  policy: risk.exploit
  summary: Sent shell command injection indicators to the web interface
  match:
    inputRegex: '(?i)(?:[;|&]\s*|\$\(|\x60)\s*(?:(?:busybox|sudo)\s+)?(?:/\S*/)?(?:wget|curl|tftp|sh|bash|ash|python[23]?|perl|nc|netcat|id|whoami)(?:\s|[;|&\x60)]|$)'
- id: command-parameter
  policy: risk.execution
  summary: Submitted an execution command through the web interface
  match:
    inputRegex: '(?i)(?:cmd|command|exec)["\x27]?\s*[=:]\s*["\x27]?(?:/\S*/)?(?:wget|curl|tftp|sh|bash|python[23]?|id|whoami)(?:\s|["\x27;&]|$)'
- id: traversal
  policy: risk.exploit
  summary: Tried to read a system file through path traversal
  match:
    inputRegex: '(?i)(?:\.\.[/\\]){1,}[^\r\n]*(?:etc[/\\](?:passwd|shadow)|windows[/\\]win.ini)'
- id: shellshock
  policy: risk.exploit
  summary: Sent a Shellshock-style command injection value
  match:
    inputRegex: '\(\)\s*\{[^\r\n]*\};'
- id: jndi
  policy: risk.exploit
  summary: Sent a JNDI lookup injection value
  match:
    inputRegex: '(?i)\$\{jndi:(?:ldap|ldaps|rmi|dns)://'
- id: sql-union
  policy: risk.exploit
  summary: Sent SQL injection indicators to the web interface
  match:
    inputRegex: '(?i)\bunion(?:\s|/\*.*?\*/)+(?:all\s+)?select\b'
)yaml";
  return kText;
}

}  // namespace httpconfig

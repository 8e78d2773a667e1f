#include "sdk/identity.h"

#include <gtest/gtest.h>

#include "sdk/sha256.h"

namespace sdk {
namespace {

Input WithPersona(StringMap persona) {
  Input in;
  in.persona = std::move(persona);
  return in;
}

TEST(Identity, BaseTextAndLabel) {
  EXPECT_EQ(Identity(Input{}, "serial"), SHA256Hex("//serial"));
  EXPECT_EQ(Identity(WithPersona({{"hostname", "cam"}, {"serverName", "web"}}), "uuid"), SHA256Hex("cam/web/uuid"));
  EXPECT_EQ(Identity(WithPersona({{"identity", "abc"}, {"hostname", "cam"}}), "uuid"), SHA256Hex("abc/uuid"));
}

TEST(Identity, ValuesSerialsAndUUIDs) {
  const Input plain = WithPersona({{"identity", "seed"}, {"serial", "SN-123"}, {"tab", "a\tb"},
                                   {"long", std::string(129, 'x')}, {"max", std::string(128, 'x')}});
  EXPECT_EQ(IdentityValue(plain, "serial", "fb"), "SN-123");
  EXPECT_EQ(IdentityValue(plain, "tab", "fb"), "fb");
  EXPECT_EQ(IdentityValue(plain, "long", "fb"), "fb");
  EXPECT_EQ(IdentityValue(plain, "max", "fb"), std::string(128, 'x'));
  EXPECT_EQ(IdentityValue(plain, "missing", "fb"), "fb");
  EXPECT_EQ(DeviceSerial(plain), "SN-123");

  const Input derived = WithPersona({{"identity", "seed"}});
  std::string want_serial = SHA256Hex("seed/serial").substr(0, 16);
  for (char& c : want_serial) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(DeviceSerial(derived), want_serial);

  const std::string h = SHA256Hex("seed/uuid");
  const std::string uuid = DeviceUUID(derived);
  EXPECT_EQ(uuid, h.substr(0, 8) + "-" + h.substr(8, 4) + "-4" + h.substr(13, 3) + "-a" + h.substr(17, 3) + "-" +
                      h.substr(20, 12));
  EXPECT_EQ(uuid.size(), 36u);
  EXPECT_EQ(DeviceUUID(WithPersona({{"identity", "seed"}, {"uuid", "set"}})), uuid);
}

TEST(Identity, CameraInfoXML) {
  const Input in = WithPersona({{"identity", "seed"}, {"cameraName", "Front <door> & \"yard\" 'A'"}, {"serial", "S1"}});
  EXPECT_EQ(CameraInfoXML(in),
            "<DeviceInfo version=\"1.1\"><name>Front &lt;door&gt; &amp; &#34;yard&#34; &#39;A&#39;</name>"
            "<type>IPC</type><model>RLC-510A</model><serialNumber>S1</serialNumber>"
            "<firmwareVersion>v3.0.0</firmwareVersion><hardwareVersion>IPC</hardwareVersion>"
            "<channelNum>1</channelNum></DeviceInfo>");
}

}  // namespace
}  // namespace sdk

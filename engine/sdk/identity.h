// Names, serials and UUIDs derived from the persona's identity value, which differs for each
// installation and decoy class: what a decoy reports about itself is stable on one installation
// and differs between installations.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "sdk/abi.h"
#include "sdk/xml.h"

namespace sdk {

// 64 lower-case hexadecimal characters: SHA-256 of the base text, "/" and label. The base text is
// the persona's "identity", or when that is empty its "hostname", "/" and "serverName".
std::string Identity(const Input& in, std::string_view label);

// A number of the decoy's own for a label: the first 16 hexadecimal digits of Identity(label).
uint64_t IdentityNumber(const Input& in, std::string_view label);

// The persona's value for key when it holds 1-128 bytes and no control character; else fallback.
std::string IdentityValue(const Input& in, std::string_view key, std::string_view fallback);

// The persona's "serial", else the first 16 characters of Identity("serial") in upper case.
std::string DeviceSerial(const Input& in);

// The version-4 UUID text of 32 hexadecimal digits: their groups, with the version and variant
// digits set ("4" and "a").
std::string UUIDFromHex(std::string_view hex);

// A version-4-shaped UUID from Identity("uuid"); the persona cannot set it.
std::string DeviceUUID(const Input& in);

// The camera information document: <DeviceInfo version="1.1"> with name, type, model,
// serialNumber, firmwareVersion, hardwareVersion and channelNum, without white space.
std::string CameraInfoXML(const Input& in);

}  // namespace sdk

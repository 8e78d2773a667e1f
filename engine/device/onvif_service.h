// The ONVIF device service of the web decoys: the SOAP answer to a camera query.
#pragma once

#include <string>
#include <string_view>

#include "sdk/abi.h"

namespace decoys {

// The SOAP 1.2 answer to the request body: device information, time settings, capabilities or
// the media profiles, whichever the body asks for first in that order; a fault otherwise.
std::string OnvifAnswer(const sdk::Input& in, std::string_view body);

}  // namespace decoys

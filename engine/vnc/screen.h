// The synthetic desktop of the screen-sharing decoy and its RFB encodings.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "vnc/state.h"

namespace vnc {

// The screen as palette indices, row by row.
using Image = std::array<uint8_t, kWidth * kHeight>;

// The desktop drawn afresh with the status word.
Image Draw(std::string_view status);

// A FramebufferUpdate of one rectangle of the image in the client's pixel format: RRE when the
// client accepts it and it is smaller, else Raw.
std::string FramebufferUpdate(const Image& image, const Rect& r, const PixelFormat& f, bool rre);

// SetColourMapEntries carrying the palette, for clients in a colour-map format.
std::string ColourMapEntries();

}  // namespace vnc

#include "vnc/state.h"

namespace vnc {
namespace {

// A true-colour channel: a maximum of the form 2^n - 1 (n >= 1); its width in bits, or -1.
int ChannelBits(int64_t max) {
  if (max <= 0 || max > 0xFFFF || ((max + 1) & max) != 0) return -1;
  int bits = 0;
  while (max >> bits) ++bits;
  return bits;
}

}  // namespace

bool PixelFormat::Valid() const {
  if (bitsPerPixel != 8 && bitsPerPixel != 16 && bitsPerPixel != 32) return false;
  if (depth < 1 || depth > bitsPerPixel) return false;
  if (!trueColour) return bitsPerPixel == 8 && depth == 8;
  const int64_t maxima[3] = {redMax, greenMax, blueMax}, shifts[3] = {redShift, greenShift, blueShift};
  uint64_t used = 0;
  int total = 0;
  for (int i = 0; i < 3; ++i) {
    const int bits = ChannelBits(maxima[i]);
    if (bits < 0 || shifts[i] < 0 || shifts[i] + bits > bitsPerPixel) return false;
    const uint64_t mask = static_cast<uint64_t>(maxima[i]) << shifts[i];
    if (used & mask) return false;
    used |= mask;
    total += bits;
  }
  return total <= depth;
}

bool State::Valid() const {
  const bool phase_ok = phase == "version" || phase == "security" || phase == "response" || phase == "init" || phase == "ready";
  const bool status_ok = status == "READY" || status == "CONTROL" || status == "KEYBOARD" || status == "CLIPBOARD";
  const bool version_ok = version == 0 || version == 3 || version == 7 || version == 8;
  const bool challenge_ok = challenge.empty() || (phase == "response" && challenge.size() == 16);
  return phase_ok && status_ok && version_ok && challenge_ok && messages >= 0 && messages <= kMaxMessages && frames >= 0 &&
         frames <= kMaxFrames && events >= 0 && events <= kMaxEvents && typed.size() <= kMaxTyped &&
         buffer.size() <= kMaxBuffer && (!pending || pending->InsideScreen()) && buttons >= 0 && buttons <= 255 &&
         format.Valid();
}

}  // namespace vnc

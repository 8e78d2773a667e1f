// The session state of the screen-sharing decoy, carried between calls as JSON.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "sdk/wire.h"

namespace vnc {

inline constexpr int kWidth = 160;
inline constexpr int kHeight = 96;

// The RFB PIXEL_FORMAT without its padding.
struct PixelFormat {
  int64_t bitsPerPixel = 32;
  int64_t depth = 24;
  bool bigEndian = false;
  bool trueColour = true;
  int64_t redMax = 255, greenMax = 255, blueMax = 255;
  int64_t redShift = 16, greenShift = 8, blueShift = 0;
  template <class V>
  void Fields(V& v) {
    v("bitsPerPixel", bitsPerPixel);
    v("depth", depth);
    v("bigEndian", bigEndian);
    v("trueColour", trueColour);
    v("redMax", redMax);
    v("greenMax", greenMax);
    v("blueMax", blueMax);
    v("redShift", redShift);
    v("greenShift", greenShift);
    v("blueShift", blueShift);
  }
  bool Valid() const;
};

struct Rect {
  int64_t x = 0, y = 0, w = 0, h = 0;
  template <class V>
  void Fields(V& v) {
    v("x", x);
    v("y", y);
    v("w", w);
    v("h", h);
  }
  bool InsideScreen() const { return w > 0 && h > 0 && x >= 0 && y >= 0 && x + w <= kWidth && y + h <= kHeight; }
  bool FullScreen() const { return x == 0 && y == 0 && w == kWidth && h == kHeight; }
};

struct State {
  std::string phase = "version";  // "version", "security", "response", "init" or "ready"
  int64_t version = 0;            // negotiated minor version: 3, 7 or 8
  sdk::Bytes challenge;
  sdk::Bytes buffer;
  PixelFormat format;
  bool rre = false;
  std::optional<Rect> pending;
  bool force = false;
  bool dirty = true;
  bool paletteSent = false;
  std::string typed;
  bool inputNoted = false;
  int64_t buttons = 0;
  std::string status = "READY";  // "READY", "CONTROL", "KEYBOARD" or "CLIPBOARD"
  int64_t messages = 0, frames = 0, events = 0;
  template <class V>
  void Fields(V& v) {
    v("phase", phase);
    v("version", version);
    v("challenge", challenge, sdk::kOmitEmpty);
    v("buffer", buffer, sdk::kOmitEmpty);
    v("format", format);
    v("rre", rre);
    v("pending", pending, sdk::kOmitEmpty);
    v("force", force);
    v("dirty", dirty);
    v("paletteSent", paletteSent);
    v("typed", typed);
    v("inputNoted", inputNoted);
    v("buttons", buttons);
    v("status", status);
    v("messages", messages);
    v("frames", frames);
    v("events", events);
  }
  // The checks a state read back must pass before use.
  bool Valid() const;
};

inline constexpr int64_t kMaxMessages = 2048;
inline constexpr int64_t kMaxFrames = 16;
inline constexpr int64_t kMaxEvents = 96;
inline constexpr size_t kMaxTyped = 1024;
inline constexpr size_t kMaxBuffer = 16384;

}  // namespace vnc

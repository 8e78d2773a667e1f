#include "vnc/screen.h"

namespace vnc {
namespace {

constexpr uint8_t kPalette[6][3] = {
    {19, 29, 43}, {34, 49, 66}, {227, 232, 238}, {97, 189, 151}, {73, 113, 164}, {159, 174, 192},
};

// 5 x 7 capital letters, one row a byte, the highest of its five bits leftmost.
constexpr uint8_t kGlyphs[26][7] = {
    {0x0E, 0x11, 0x11, 0x1F, 0x11, 0x11, 0x11},  // A
    {0x1E, 0x11, 0x11, 0x1E, 0x11, 0x11, 0x1E},  // B
    {0x0E, 0x11, 0x10, 0x10, 0x10, 0x11, 0x0E},  // C
    {0x1E, 0x11, 0x11, 0x11, 0x11, 0x11, 0x1E},  // D
    {0x1F, 0x10, 0x10, 0x1E, 0x10, 0x10, 0x1F},  // E
    {0x1F, 0x10, 0x10, 0x1E, 0x10, 0x10, 0x10},  // F
    {0x0E, 0x11, 0x10, 0x17, 0x11, 0x11, 0x0F},  // G
    {0x11, 0x11, 0x11, 0x1F, 0x11, 0x11, 0x11},  // H
    {0x0E, 0x04, 0x04, 0x04, 0x04, 0x04, 0x0E},  // I
    {0x07, 0x02, 0x02, 0x02, 0x02, 0x12, 0x0C},  // J
    {0x11, 0x12, 0x14, 0x18, 0x14, 0x12, 0x11},  // K
    {0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x1F},  // L
    {0x11, 0x1B, 0x15, 0x15, 0x11, 0x11, 0x11},  // M
    {0x11, 0x11, 0x19, 0x15, 0x13, 0x11, 0x11},  // N
    {0x0E, 0x11, 0x11, 0x11, 0x11, 0x11, 0x0E},  // O
    {0x1E, 0x11, 0x11, 0x1E, 0x10, 0x10, 0x10},  // P
    {0x0E, 0x11, 0x11, 0x11, 0x15, 0x12, 0x0D},  // Q
    {0x1E, 0x11, 0x11, 0x1E, 0x14, 0x12, 0x11},  // R
    {0x0F, 0x10, 0x10, 0x0E, 0x01, 0x01, 0x1E},  // S
    {0x1F, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04},  // T
    {0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x0E},  // U
    {0x11, 0x11, 0x11, 0x11, 0x11, 0x0A, 0x04},  // V
    {0x11, 0x11, 0x11, 0x15, 0x15, 0x15, 0x0A},  // W
    {0x11, 0x11, 0x0A, 0x04, 0x0A, 0x11, 0x11},  // X
    {0x11, 0x11, 0x0A, 0x04, 0x04, 0x04, 0x04},  // Y
    {0x1F, 0x01, 0x02, 0x04, 0x08, 0x10, 0x1F},  // Z
};

void Fill(Image& img, int x0, int y0, int x1, int y1, uint8_t colour) {
  for (int y = y0; y <= y1; ++y) {
    for (int x = x0; x <= x1; ++x) img[y * kWidth + x] = colour;
  }
}

void Text(Image& img, int x0, int y0, std::string_view text, uint8_t colour) {
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c < 'A' || c > 'Z') continue;
    for (int row = 0; row < 7; ++row) {
      for (int col = 0; col < 5; ++col) {
        const int x = x0 + static_cast<int>(i) * 6 + col, y = y0 + row;
        if (x < kWidth && y < kHeight && (kGlyphs[c - 'A'][row] >> (4 - col) & 1)) img[y * kWidth + x] = colour;
      }
    }
  }
}

void Put(std::string& out, uint32_t v, int bytes, bool big_endian) {
  for (int i = 0; i < bytes; ++i) {
    const int shift = big_endian ? 8 * (bytes - 1 - i) : 8 * i;
    out += static_cast<char>(v >> shift);
  }
}

void Put16(std::string& out, uint32_t v) { Put(out, v, 2, true); }

}  // namespace

Image Draw(std::string_view status) {
  Image img{};
  Fill(img, 0, 0, kWidth - 1, 18, 1);
  Fill(img, 8, 27, 151, 71, 1);
  Fill(img, 8, 79, 75, 91, 4);
  Fill(img, 84, 79, 151, 91, 1);
  Text(img, 8, 6, "HOME CONSOLE", 2);
  Text(img, 16, 34, "SYSTEM ONLINE", 3);
  Text(img, 16, 53, status, 2);
  Text(img, 17, 82, "STATUS", 2);
  Text(img, 91, 82, "SETTINGS", 5);
  return img;
}

std::string FramebufferUpdate(const Image& image, const Rect& r, const PixelFormat& f, bool rre) {
  uint32_t pixels[6];
  for (int i = 0; i < 6; ++i) {
    if (!f.trueColour) {
      pixels[i] = static_cast<uint32_t>(i);
      continue;
    }
    const auto channel = [](uint8_t c, int64_t max, int64_t shift) {
      return static_cast<uint32_t>(c * max / 255) << shift;
    };
    pixels[i] = channel(kPalette[i][0], f.redMax, f.redShift) | channel(kPalette[i][1], f.greenMax, f.greenShift) |
                channel(kPalette[i][2], f.blueMax, f.blueShift);
  }
  const int bytes = static_cast<int>(f.bitsPerPixel / 8);
  const auto at = [&](int64_t x, int64_t y) { return image[(r.y + y) * kWidth + r.x + x]; };

  std::string raw;
  for (int64_t y = 0; y < r.h; ++y) {
    for (int64_t x = 0; x < r.w; ++x) Put(raw, pixels[at(x, y)], bytes, f.bigEndian);
  }
  std::string body = raw;
  int32_t encoding = 0;
  if (rre) {
    std::string subrects;
    uint32_t count = 0;
    for (int64_t y = 0; y < r.h; ++y) {
      for (int64_t x = 0; x < r.w;) {
        const uint8_t c = at(x, y);
        int64_t end = x + 1;
        while (end < r.w && at(end, y) == c) ++end;
        if (c != 0) {
          Put(subrects, pixels[c], bytes, f.bigEndian);
          Put16(subrects, static_cast<uint32_t>(x));
          Put16(subrects, static_cast<uint32_t>(y));
          Put16(subrects, static_cast<uint32_t>(end - x));
          Put16(subrects, 1);
          ++count;
        }
        x = end;
      }
    }
    std::string form;
    Put(form, count, 4, true);
    Put(form, pixels[0], bytes, f.bigEndian);
    form += subrects;
    if (form.size() < raw.size()) {
      body = std::move(form);
      encoding = 2;
    }
  }
  std::string out = {0, 0};
  Put16(out, 1);
  Put16(out, static_cast<uint32_t>(r.x));
  Put16(out, static_cast<uint32_t>(r.y));
  Put16(out, static_cast<uint32_t>(r.w));
  Put16(out, static_cast<uint32_t>(r.h));
  Put(out, static_cast<uint32_t>(encoding), 4, true);
  return out + body;
}

std::string ColourMapEntries() {
  std::string out = {1, 0};
  Put16(out, 0);
  Put16(out, 6);
  for (const auto& colour : kPalette) {
    for (uint8_t c : colour) Put16(out, c * 257u);
  }
  return out;
}

}  // namespace vnc

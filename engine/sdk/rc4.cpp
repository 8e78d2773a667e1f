#include "sdk/rc4.h"

#include <utility>

namespace sdk {

RC4::RC4(std::string_view key) {
  for (int i = 0; i < 256; ++i) s_[i] = static_cast<uint8_t>(i);
  if (key.empty()) return;
  uint8_t j = 0;
  for (int i = 0; i < 256; ++i) {
    j = static_cast<uint8_t>(j + s_[i] + static_cast<uint8_t>(key[i % key.size()]));
    std::swap(s_[i], s_[j]);
  }
}

std::string RC4::Apply(std::string_view data) {
  std::string out(data);
  for (char& c : out) {
    i_ = static_cast<uint8_t>(i_ + 1);
    j_ = static_cast<uint8_t>(j_ + s_[i_]);
    std::swap(s_[i_], s_[j_]);
    c = static_cast<char>(static_cast<uint8_t>(c) ^ s_[static_cast<uint8_t>(s_[i_] + s_[j_])]);
  }
  return out;
}

}  // namespace sdk

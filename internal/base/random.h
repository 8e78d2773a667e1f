// Identifiers and tokens from the system's cryptographic random source.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace base {

// Fills n bytes from getrandom(2). A failing random source ends the process: nothing that needs
// an identifier or a key can go on without one.
std::vector<uint8_t> RandomBytes(size_t n);
void RandomFill(void* out, size_t n);

// 12 random bytes as 24 lower-case hexadecimal digits.
std::string NewID();
// 32 random bytes as 64 lower-case hexadecimal digits.
std::string NewToken();

// Compares secrets in time that depends only on their lengths.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

// Overwrites a secret with zeros, its spare capacity included, by stores the optimiser keeps,
// and leaves it empty.
void Wipe(std::string& secret);
// The same for bytes that the caller owns.
void Wipe(void* bytes, size_t n);

}  // namespace base

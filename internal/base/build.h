// Build identity, fixed at build time and compared between the programs. The values live in the
// build's own build.cpp (made from build.cpp.in), a file of nothing else: a test build links
// another definition of both in its place to get a copy of the programs with another identity.
#pragma once

namespace base {
extern const char* const kVersion;
extern const long long kBuild;
}  // namespace base

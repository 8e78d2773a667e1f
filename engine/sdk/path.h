// Slash-separated paths of simulated file systems (FTP folders, shell working directories),
// resolved as a Unix server resolves them, without touching any real file.
#pragma once

#include <string>
#include <string_view>

namespace sdk {

// The absolute form of p with ".", ".." and repeated slashes resolved; "/.." is "/".
std::string CleanPath(std::string_view p);
// The argument resolved against the current directory: itself when it begins with "/".
std::string ResolvePath(std::string_view cwd, std::string_view arg);
// The parent directory of a clean absolute path ("/" for "/").
std::string ParentDir(std::string_view p);
std::string_view BaseName(std::string_view p);

}  // namespace sdk

// Command lines: "-flag", "--flag", "-flag=value" and "-flag value". Parsing stops at the first
// argument that is not a flag, or after "--". A malformed command line prints the error and the
// usage on standard error and exits with status 2; "-h" or "--help" prints the usage and exits 0.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace base {

class FlagSet {
 public:
  explicit FlagSet(std::string program) : program_(std::move(program)) {}

  // The target's value before parsing is the flag's default.
  void String(std::string name, std::string* target, std::string help);
  void Bool(std::string name, bool* target, std::string help);
  void Int(std::string name, int64_t* target, std::string help);

  struct Parsed {
    bool help = false;
    std::vector<std::string> rest;  // arguments after the flags
  };
  // Parses args (without the program name). An error names the offending flag.
  Result<Parsed> Parse(const std::vector<std::string>& args);

  std::string Usage() const;
  // True when the last parse set the flag from the command line.
  bool Given(std::string_view name) const;

  // Parses argv, printing and exiting as the header says; returns the remaining arguments.
  std::vector<std::string> ParseOrExit(int argc, char** argv);

 private:
  enum class Kind { kString, kBool, kInt };
  struct Flag {
    std::string name;
    Kind kind;
    void* target;
    std::string help;
    std::string def;
  };
  Flag* Find(std::string_view name);

  std::string program_;
  std::vector<Flag> flags_;
  std::vector<std::string> given_;
};

}  // namespace base

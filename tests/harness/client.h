// The test side of vs-engine-harness: starts it with an engine and reads the JSON lines it
// prints, session by session, for tests that point real protocol clients at a decoy.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/process.h"

namespace harness {

// A private directory under /tmp, removed with the test.
struct TempDir {
  std::string path;
  TempDir();
  ~TempDir();
  // Writes a file in the directory and returns its path.
  std::string Write(const std::string& name, const std::string& content) const;
};

// A program of the build (VS_BIN_DIR).
std::string Bin(const std::string& name);

class Harness {
 public:
  // Starts vs-engine-harness with the arguments and waits for its listening line.
  explicit Harness(std::vector<std::string> args);
  ~Harness();

  const std::string& Address() const { return address_; }
  std::string Port() const { return address_.substr(address_.rfind(':') + 1); }

  // The next JSON line, within 30 seconds.
  std::optional<base::json::Value> Next();

  // The lines of one session up to its "exit" line.
  struct SessionLog {
    std::vector<base::json::Value> events;
    std::vector<base::json::Value> simulations;
    base::json::Value closed;
    std::string exit;
  };
  SessionLog Session();

 private:
  base::Child child_;
  std::string address_;
  std::string buffer_;
};

// Connects to the port on 127.0.0.1, sends the bytes, ends its output and returns what comes
// back until the connection closes (or 20 seconds of silence).
std::string Exchange(const std::string& port, std::string_view send, bool keep_open = false);

// Runs a command and returns its standard output; a failure to run it fails the test.
std::string Command(const std::vector<std::string>& args, int timeout_seconds = 30);

}  // namespace harness

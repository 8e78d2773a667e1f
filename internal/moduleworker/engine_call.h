// One compiled and instantiated engine as the worker's loops call it: an Input in, an Output
// out, under the call time limit and the session's context.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "engineipc/limits.h"
#include "moduleworker/runtime.h"
#include "sdk/abi.h"

namespace moduleworker {

struct CallResult {
  // On a failure, whatever had been decoded when it arose; empty for failures before decoding
  // and for trailing output.
  sdk::Output output;
  std::optional<base::Error> error;
};

class EngineCall {
 public:
  // Encodes the Input, runs handle, decodes the Output strictly and checks it with
  // engineipc::ValidateOutput. Calls are serialised by the engine's own lock.
  CallResult operator()(const sdk::Input& in);

  // Gives back the pages of the engine's memory that hold only zeros: the bytes given back.
  uint64_t ReleaseZeroPages();

  // The closer: the instance goes first, then the runtime.
  ~EngineCall() = default;

 private:
  friend base::Result<std::unique_ptr<EngineCall>> NewWorkerCall(const Context& ctx, std::string&& bytes,
                                                                  const engineipc::Limits& limits);
  EngineCall(EngineHost host, EngineInstance instance, std::chrono::milliseconds limit)
      : host_(std::move(host)), instance_(std::move(instance)), limit_(limit) {}

  std::mutex mu_;
  EngineHost host_;
  EngineInstance instance_;
  const std::chrono::milliseconds limit_;
};

// Builds the runtime under ctx, compiles the engine, drops its bytes (compiling needs several
// times their size) and instantiates it within callTimeoutMs. Whatever was built is closed again
// on a failure, which keeps the runtime's wording.
base::Result<std::unique_ptr<EngineCall>> NewWorkerCall(const Context& ctx, std::string&& bytes,
                                                        const engineipc::Limits& limits);

// Decodes the first JSON value of text strictly as an Output; only white space may follow it,
// else "trailing engine output" and the output is dropped.
base::Status DecodeEngineOutput(std::string_view text, sdk::Output& out);

}  // namespace moduleworker

#include "moduleworker/engine_call.h"

#include <rapidjson/encodedstream.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include "base/json.h"
#include "engineipc/codec.h"
#include "engineipc/validate.h"
#include "workersandbox/sandbox.h"

namespace moduleworker {
namespace {

bool Space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Where the first JSON value of text ends; for text that does not start with one, its end, so
// that decoding reports the fault.
size_t FirstValueEnd(std::string_view text) {
  rapidjson::MemoryStream bytes(text.data(), text.size());
  rapidjson::EncodedInputStream<rapidjson::UTF8<>, rapidjson::MemoryStream> in(bytes);
  rapidjson::BaseReaderHandler<> ignore;
  rapidjson::Reader reader;
  reader.Parse<rapidjson::kParseStopWhenDoneFlag>(in, ignore);
  return reader.HasParseError() ? text.size() : in.Tell();
}

}  // namespace

base::Status DecodeEngineOutput(std::string_view text, sdk::Output& out) {
  const size_t end = FirstValueEnd(text);
  VS_TRY(base::json::Decode(text.substr(0, end), out));
  for (char c : text.substr(end)) {
    if (!Space(c)) {
      out = sdk::Output{};
      return base::Fail("trailing engine output");
    }
  }
  return {};
}

uint64_t EngineCall::ReleaseZeroPages() {
  std::lock_guard lock(mu_);
  return instance_.ReleaseZeroPages();
}

CallResult EngineCall::operator()(const sdk::Input& in) {
  // What the calls before left freed goes back before this one runs, once the heap nears the
  // worker's soft limit.
  workersandbox::ReclaimNearMemoryLimit();
  CallResult result;
  std::lock_guard lock(mu_);
  auto raw = CallWithLimit(host_.GetContext(), instance_, limit_, base::json::Encode(in));
  if (!raw) {
    result.error = std::move(raw).error();
    return result;
  }
  if (auto d = DecodeEngineOutput(*raw, result.output); !d) {
    result.error = std::move(d).error();
    return result;
  }
  if (auto v = engineipc::ValidateOutput(result.output); !v) result.error = std::move(v).error();
  return result;
}

base::Result<std::unique_ptr<EngineCall>> NewWorkerCall(const Context& ctx, std::string&& bytes,
                                                        const engineipc::Limits& limits) {
  auto host = NewRuntime(ctx, RuntimeLimits{limits.memoryMiB, limits.callTimeoutMs});
  if (!host) return std::unexpected(host.error());
  auto engine = host->CompileBytes(bytes);
  std::string().swap(bytes);
  if (!engine) return std::unexpected(engine.error());
  auto instance = host->Instantiate(*engine);
  if (!instance) return std::unexpected(instance.error());
  return std::unique_ptr<EngineCall>(
      new EngineCall(std::move(*host), std::move(*instance), std::chrono::milliseconds(limits.callTimeoutMs)));
}

}  // namespace moduleworker

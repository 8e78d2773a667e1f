#include "moduleworker/engine_call.h"

#include "base/json.h"
#include "engineipc/codec.h"
#include "engineipc/validate.h"

namespace moduleworker {
namespace {

bool Space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Where the first JSON value of text ends, for a well-formed value; for anything else a place
// from which decoding fails on its own.
size_t FirstValueEnd(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && Space(text[i])) ++i;
  int depth = 0;
  bool in_string = false;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
        if (depth == 0) return i + 1;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (--depth <= 0) return i + 1;
    } else if (depth == 0 && (Space(c) || c == ',')) {
      return i;
    }
  }
  return text.size();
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

CallResult EngineCall::operator()(const sdk::Input& in) {
  CallResult result;
  std::lock_guard lock(mu_);
  auto raw = callWithLimit(host_.context(), instance_, limit_, base::json::Encode(in));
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

base::Result<std::unique_ptr<EngineCall>> newWorkerCall(const Context& ctx, std::string&& bytes,
                                                        const engineipc::Limits& limits) {
  auto host = newRuntime(ctx, RuntimeLimits{limits.memoryMiB, limits.callTimeoutMs});
  if (!host) return std::unexpected(host.error());
  auto engine = host->compileBytes(bytes);
  std::string().swap(bytes);
  if (!engine) return std::unexpected(engine.error());
  auto instance = host->instantiate(*engine);
  if (!instance) return std::unexpected(instance.error());
  return std::unique_ptr<EngineCall>(
      new EngineCall(std::move(*host), std::move(*instance), std::chrono::milliseconds(limits.callTimeoutMs)));
}

}  // namespace moduleworker

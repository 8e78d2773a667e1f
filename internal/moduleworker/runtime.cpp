#include "moduleworker/runtime.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "base/digest.h"
#include "base/strings.h"
#include "moduleworker/wasm.h"

namespace moduleworker {

// Everything that touches the interpreter's store does so under mu: compilations, instantiations,
// calls and the release of instances.
struct HostState {
  HostState(const Context& session, const RuntimeLimits& l)
      : context(session), limits(l), store(static_cast<uint32_t>(l.memoryMiB * 16)) {}

  Context context;
  RuntimeLimits limits;
  std::mutex mu;
  // Declared before `compiled`: the modules must go before the store they live in.
  wasm::WasmStore store;
  std::map<std::string, std::shared_ptr<wasm::WasmModule>, std::less<>> compiled;
};

namespace {

// The WASI preview 1 functions an engine may import: exactly those the host provides.
const std::set<std::string, std::less<>>& WasiAllowList() {
  static const std::set<std::string, std::less<>> names(wasm::WasiFunctionNames().begin(),
                                                        wasm::WasiFunctionNames().end());
  return names;
}

const wasm::Export* FindExport(const wasm::WasmModule& module, std::string_view name, wasm::ExternKind kind) {
  for (const wasm::Export& e : module.Exports()) {
    if (e.kind == kind && e.name == name) return &e;
  }
  return nullptr;
}

base::Status CheckEngine(const wasm::WasmModule& module) {
  const wasm::Export* input_ptr = FindExport(module, "input_ptr", wasm::ExternKind::kFunc);
  const wasm::Export* handle = FindExport(module, "handle", wasm::ExternKind::kFunc);
  if (input_ptr == nullptr || handle == nullptr || FindExport(module, "memory", wasm::ExternKind::kMemory) == nullptr) {
    return base::Fail("engine does not implement ABI 1");
  }
  using Types = std::vector<std::string>;
  if (input_ptr->params != Types{} || input_ptr->results != Types{"i32"} || handle->params != Types{"i32"} ||
      handle->results != Types{"i64"}) {
    return base::Fail("invalid engine function signatures");
  }
  for (const wasm::Import& imp : module.Imports()) {
    if (imp.kind != wasm::ExternKind::kFunc) continue;
    if (imp.module != wasm::kWasiModule || !WasiAllowList().contains(imp.name)) {
      return base::Failf("engine requests a prohibited host capability: {}.{}", base::FirstChars(imp.module, 80),
                         base::FirstChars(imp.name, 80));
    }
  }
  for (const wasm::Import& imp : module.Imports()) {
    if (imp.kind == wasm::ExternKind::kMemory) return base::Fail("engine memory must be private");
  }
  return {};
}

wasm::Bound BoundOf(const Context& ctx) {
  wasm::Bound bound{ctx.deadline, {}};
  if (ctx.stop.stop_possible()) bound.cancelled = [stop = ctx.stop] { return stop.stop_requested(); };
  return bound;
}

InstanceEnd EndOf(wasm::End end) {
  switch (end) {
    case wasm::End::kOpen: return InstanceEnd::kOpen;
    case wasm::End::kDeadline: return InstanceEnd::kDeadline;
    case wasm::End::kCancelled: return InstanceEnd::kCancelled;
    case wasm::End::kExit: return InstanceEnd::kExit;
    case wasm::End::kFault: return InstanceEnd::kHostFault;
  }
  return InstanceEnd::kHostFault;
}

}  // namespace

Context Context::WithTimeout(Clock::duration timeout) const {
  const auto now = Clock::now();
  Context out = *this;
  if (deadline > now && timeout < deadline - now) out.deadline = now + timeout;
  return out;
}

bool Context::Done() const { return Clock::now() >= deadline || stop.stop_requested(); }

EngineInstance::EngineInstance(EngineInstance&&) noexcept = default;

EngineInstance& EngineInstance::operator=(EngineInstance&& other) noexcept {
  if (this != &other) {
    EngineInstance old(std::move(*this));
    host_ = std::move(other.host_);
    instance_ = std::move(other.instance_);
  }
  return *this;
}

EngineInstance::~EngineInstance() {
  if (!instance_) return;
  std::lock_guard lock(host_->mu);
  instance_.reset();
}

InstanceEnd EngineInstance::end() const { return EndOf(instance_->EndReason()); }

uint64_t EngineInstance::ReleaseZeroPages() {
  std::lock_guard lock(host_->mu);
  return instance_->ReleaseZeroPages();
}

void EngineInstance::CountInstructions() {
  std::lock_guard lock(host_->mu);
  instance_->CountInstructions();
}

uint64_t EngineInstance::Instructions() const {
  std::lock_guard lock(host_->mu);
  return instance_->Instructions();
}

base::Result<EngineHost> NewRuntime(const Context& session, const RuntimeLimits& limits) {
  // The cap is given in 64 KiB pages of a 32-bit memory: at most 65536 pages (4 GiB).
  if (limits.memoryMiB < 1 || limits.memoryMiB > 4096 || limits.callTimeoutMs < 1) {
    return base::Failf("invalid runtime limits: memory {} MiB, call time-out {} ms", limits.memoryMiB,
                       limits.callTimeoutMs);
  }
  EngineHost host;
  host.state_ = std::make_shared<HostState>(session, limits);
  return host;
}

const RuntimeLimits& EngineHost::Limits() const { return state_->limits; }
const Context& EngineHost::GetContext() const { return state_->context; }

base::Result<CompiledEngine> EngineHost::CompileBytes(std::string_view bytes) {
  std::lock_guard lock(state_->mu);
  CompiledEngine engine;
  engine.host_ = state_;
  engine.key_ = base::Sha256Hex(bytes);
  if (auto it = state_->compiled.find(engine.key_); it != state_->compiled.end()) {
    engine.module_ = it->second;
    return engine;
  }
  std::string error;
  std::shared_ptr<wasm::WasmModule> module = state_->store.Read(bytes, error);
  if (!module) return base::Fail(error);
  // A refused module is released here, under the lock.
  VS_TRY(CheckEngine(*module));
  state_->compiled.emplace(engine.key_, module);
  engine.module_ = std::move(module);
  return engine;
}

base::Result<EngineInstance> EngineHost::Instantiate(const CompiledEngine& engine) {
  const Context ctx = state_->context.WithTimeout(std::chrono::milliseconds(state_->limits.callTimeoutMs));
  const wasm::Bound bound = BoundOf(ctx);
  std::lock_guard lock(state_->mu);
  std::string error;
  std::unique_ptr<wasm::WasmInstance> instance = state_->store.Instantiate(engine.module_, bound, error);
  if (!instance) return base::Fail(error);
  EngineInstance out;
  out.host_ = state_;
  out.instance_ = std::move(instance);
  return out;
}

base::Result<std::string> CallWithLimit(const Context& ctx, EngineInstance& instance, std::chrono::milliseconds limit,
                                        std::string_view input) {
  if (input.size() > kMaxEngineInput) return base::Fail("engine input too large");
  const wasm::Bound bound = BoundOf(ctx.WithTimeout(limit));
  std::lock_guard lock(instance.host_->mu);
  wasm::WasmInstance& engine = *instance.instance_;
  std::vector<uint64_t> results;
  std::string error;
  if (!engine.Call("input_ptr", {}, bound, results, error)) return base::Fail(error);
  if (results.size() != 1) return base::Failf("input_ptr returned {} values", results.size());
  const uint32_t input_at = static_cast<uint32_t>(results[0]);
  if (!engine.Write(input_at, input)) return base::Fail("invalid engine memory");
  if (!engine.Call("handle", {input.size()}, bound, results, error)) {
    return base::Failf("engine execution failed: {}", error);
  }
  if (results.size() != 1) return base::Failf("engine execution failed: handle returned {} values", results.size());
  const uint32_t length = static_cast<uint32_t>(results[0]);
  const uint32_t output_at = static_cast<uint32_t>(results[0] >> 32);
  if (length == 0 || length > kMaxEngineOutput) return base::Fail("invalid engine output length");
  std::string output;
  if (!engine.Read(output_at, length, output)) return base::Fail("invalid engine output");
  return output;
}

}  // namespace moduleworker

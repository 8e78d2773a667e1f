#include "moduleworker/wasm.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <exception>
#include <utility>

#include "moduleworker/wasi.h"
#include "wabt/binary-reader.h"
#include "wabt/cast.h"
#include "wabt/interp/binary-reader-interp.h"
#include "wabt/interp/interp.h"

namespace moduleworker::wasm {

namespace interp = wabt::interp;

namespace {

// Func::Call runs a call to completion, so calls are pushed and run in slices instead, with the
// bound checked between slices. The push and pop entry points are private members of Thread;
// an explicit instantiation may name a private member, and the friend function it defines hands
// the member pointer out.
template <class Tag, typename Tag::type Member>
struct Expose {
  friend typename Tag::type Get(Tag) { return Member; }
};
struct PushValuesTag {
  using type = void (interp::Thread::*)(const interp::ValueTypes&, const interp::Values&);
  friend type Get(PushValuesTag);
};
struct PopValuesTag {
  using type = void (interp::Thread::*)(const interp::ValueTypes&, interp::Values*);
  friend type Get(PopValuesTag);
};
struct PushCallTag {
  using type = interp::RunResult (interp::Thread::*)(const interp::DefinedFunc&, interp::Trap::Ptr*);
  friend type Get(PushCallTag);
};
template struct Expose<PushValuesTag, &interp::Thread::PushValues>;
template struct Expose<PopValuesTag, &interp::Thread::PopValues>;
template struct Expose<PushCallTag, &interp::Thread::PushCall>;

// Instructions run between two looks at the bound: about 0.15 ms of interpretation here, so a
// call overruns its deadline by no more than that.
constexpr int kSlice = 10'000;

ExternKind KindOf(wabt::ExternalKind kind) {
  switch (kind) {
    case wabt::ExternalKind::Func: return ExternKind::kFunc;
    case wabt::ExternalKind::Table: return ExternKind::kTable;
    case wabt::ExternalKind::Memory: return ExternKind::kMemory;
    case wabt::ExternalKind::Global: return ExternKind::kGlobal;
    case wabt::ExternalKind::Tag: return ExternKind::kTag;
  }
  return ExternKind::kTag;
}

std::vector<std::string> TypeNames(const interp::ValueTypes& types) {
  std::vector<std::string> out;
  for (const interp::ValueType& t : types) out.push_back(t.GetName());
  return out;
}

std::string ReadError(const wabt::Errors& errors) {
  if (errors.empty()) return "invalid module";
  char where[32];
  std::snprintf(where, sizeof where, " at offset 0x%zx", errors.front().loc.offset);
  return "invalid module: " + errors.front().message + where;
}

}  // namespace

const ModuleConfig& EngineModuleConfig() {
  static const ModuleConfig config{{"_initialize"}, 1000, 1};
  return config;
}

struct WasmStore::Impl {
  explicit Impl(uint32_t pages) : max_pages(pages) {}
  interp::Store store;
  uint32_t max_pages;
};

struct WasmModule::Impl {
  interp::Module::Ptr module;
  std::vector<Import> imports;
  std::vector<Export> exports;
  // The start section, kept out of the interpreter's own instantiation, which would run it
  // without a bound.
  std::vector<interp::StartDesc> starts;
};

struct WasmInstance::Impl {
  explicit Impl(interp::Store& s) : store(s) {}

  void Close(End why) {
    end = why;
    switch (why) {
      case End::kOpen: return;
      case End::kDeadline: end_text = "instance closed: call deadline exceeded"; return;
      case End::kCancelled: end_text = "instance closed: call cancelled"; return;
      case End::kExit: end_text = "instance closed: exit code " + std::to_string(wasi.exit_code); return;
      case End::kFault: end_text = "instance closed: interpreter out of memory"; return;
    }
  }

  bool Run(interp::Ref ref, const interp::Values& params, const Bound& bound, interp::Values& results,
           std::string& error);

  interp::Store& store;
  std::shared_ptr<WasmModule> module;
  interp::Instance::Ptr instance;
  interp::Memory::Ptr memory;
  WasiState wasi;
  End end = End::kOpen;
  std::string end_text;
  bool counting = false;
  uint64_t instructions = 0;
};

bool WasmInstance::Impl::Run(interp::Ref ref, const interp::Values& params, const Bound& bound,
                         interp::Values& results, std::string& error) {
  if (end != End::kOpen) {
    error = end_text;
    return false;
  }
  interp::Func::Ptr func = store.UnsafeGet<interp::Func>(ref);
  interp::Thread thread(store);
  interp::Trap::Ptr trap;
  interp::RunResult result = interp::RunResult::Ok;
  wasi.bound = &bound;
  wasi.requested = End::kOpen;
  try {
    if (auto* defined = wabt::dyn_cast<interp::DefinedFunc>(func.get())) {
      (thread.*Get(PushValuesTag{}))(defined->type().params, params);
      result = (thread.*Get(PushCallTag{}))(*defined, &trap);
      while (result == interp::RunResult::Ok) {
        if (Clock::now() >= bound.deadline) {
          Close(End::kDeadline);
          break;
        }
        if (bound.cancelled && bound.cancelled()) {
          Close(End::kCancelled);
          break;
        }
        if (!counting) {
          result = thread.Run(kSlice, &trap);
          continue;
        }
        // A slice run by Run does not tell how many of its instructions ran before a return.
        for (int i = 0; i < kSlice && result == interp::RunResult::Ok; ++i) {
          result = thread.Step(&trap);
          ++instructions;
        }
      }
      if (result == interp::RunResult::Return) (thread.*Get(PopValuesTag{}))(defined->type().results, &results);
    } else {
      // An exported host function: it keeps to the bound on its own.
      results.resize(func->type().results.size());
      result = wabt::Failed(func->Call(thread, params, results, &trap)) ? interp::RunResult::Trap
                                                                        : interp::RunResult::Return;
    }
  } catch (const std::exception&) {
    // The interpreter's stacks and memories are standard containers: growing one past what the
    // process may allocate throws, and leaves the instance in no state to go on.
    Close(End::kFault);
  }
  wasi.bound = nullptr;
  if (end == End::kOpen && result == interp::RunResult::Trap && wasi.requested != End::kOpen) {
    Close(wasi.requested);
  }
  if (end != End::kOpen) {
    error = end_text;
    return false;
  }
  if (result == interp::RunResult::Return) return true;
  // With exception handling off, what ends a call early is a trap.
  error = trap ? trap->message() : "trap";
  return false;
}

WasmStore::WasmStore(uint32_t max_pages) : impl_(std::make_unique<Impl>(max_pages)) {}
WasmStore::~WasmStore() = default;

WasmModule::WasmModule() : impl_(std::make_unique<Impl>()) {}
WasmModule::~WasmModule() = default;
const std::vector<Import>& WasmModule::Imports() const { return impl_->imports; }
const std::vector<Export>& WasmModule::Exports() const { return impl_->exports; }

std::shared_ptr<WasmModule> WasmStore::Read(std::string_view bytes, std::string& error) {
  wabt::Errors errors;
  interp::ModuleDesc desc;
  wabt::ReadBinaryOptions options;
  options.read_debug_names = false;
  try {
    if (wabt::Failed(interp::ReadBinaryInterp("engine", bytes.data(), bytes.size(), options, &errors, &desc))) {
      error = ReadError(errors);
      return nullptr;
    }
  } catch (const std::exception&) {
    error = "invalid module: out of memory while reading";
    return nullptr;
  }
  for (size_t i = 0; i < desc.memories.size(); ++i) {
    wabt::Limits& limits = desc.memories[i].type.limits;
    if (limits.initial > impl_->max_pages) {
      char text[128];
      std::snprintf(text, sizeof text, "memory %zu needs %" PRIu64 " pages, more than the limit of %" PRIu32 " pages",
                    i, limits.initial, impl_->max_pages);
      error = text;
      return nullptr;
    }
    if (!limits.has_max || limits.max > impl_->max_pages) {
      limits.has_max = true;
      limits.max = impl_->max_pages;
    }
  }
  std::shared_ptr<WasmModule> module(new WasmModule());
  WasmModule::Impl& m = *module->impl_;
  m.starts = std::move(desc.starts);
  desc.starts.clear();
  m.module = interp::Module::New(impl_->store, std::move(desc));
  for (const interp::ImportType& t : m.module->import_types()) {
    m.imports.push_back(Import{t.module, t.name, KindOf(t.type->kind)});
  }
  for (const interp::ExportType& t : m.module->export_types()) {
    Export e{t.name, KindOf(t.type->kind), {}, {}};
    if (const auto* f = wabt::dyn_cast<interp::FuncType>(t.type.get())) {
      e.params = TypeNames(f->params);
      e.results = TypeNames(f->results);
    }
    m.exports.push_back(std::move(e));
  }
  return module;
}

WasmInstance::WasmInstance() = default;
WasmInstance::~WasmInstance() = default;

std::unique_ptr<WasmInstance> WasmStore::Instantiate(const std::shared_ptr<WasmModule>& module, const Bound& bound,
                                             std::string& error) {
  interp::Store& store = impl_->store;
  std::unique_ptr<WasmInstance> out(new WasmInstance());
  out->impl_ = std::make_unique<WasmInstance::Impl>(store);
  WasmInstance::Impl& inst = *out->impl_;
  inst.module = module;
  const WasmModule::Impl& m = *module->impl_;

  interp::RefVec imports;
  for (const interp::ImportType& t : m.module->import_types()) {
    interp::HostFunc::Ptr func;
    if (t.module == kWasiModule && t.type->kind == wabt::ExternalKind::Func) {
      func = NewWasiFunction(store, t.name, inst.wasi);
    }
    if (!func) {
      error = "unknown import " + t.module + "." + t.name;
      return nullptr;
    }
    imports.push_back(func.ref());
  }

  interp::Trap::Ptr trap;
  try {
    inst.instance = interp::Instance::Instantiate(store, m.module.ref(), imports, &trap);
  } catch (const std::exception&) {
    error = "instantiate: out of memory";
    return nullptr;
  }
  if (!inst.instance) {
    error = trap ? trap->message() : "instantiation failed";
    return nullptr;
  }
  for (size_t i = 0; i < m.exports.size(); ++i) {
    if (m.exports[i].kind == ExternKind::kMemory && m.exports[i].name == "memory") {
      inst.memory = store.UnsafeGet<interp::Memory>(inst.instance->exports()[i]);
      inst.wasi.memory = inst.memory.get();
    }
  }

  interp::Values results;
  for (const interp::StartDesc& start : m.starts) {
    if (!inst.Run(inst.instance->funcs()[start.func_index], {}, bound, results, error)) {
      error = "start section: " + error;
      return nullptr;
    }
  }
  for (const std::string& name : EngineModuleConfig().start_functions) {
    for (size_t i = 0; i < m.exports.size(); ++i) {
      const Export& e = m.exports[i];
      if (e.kind != ExternKind::kFunc || e.name != name) continue;
      if (!e.params.empty()) {
        error = name + ": a start function takes no parameters";
        return nullptr;
      }
      results.clear();
      if (!inst.Run(inst.instance->exports()[i], {}, bound, results, error)) {
        error = name + ": " + error;
        return nullptr;
      }
    }
  }
  return out;
}

bool WasmInstance::Call(std::string_view name, const std::vector<uint64_t>& args, const Bound& bound,
                    std::vector<uint64_t>& results, std::string& error) {
  Impl& inst = *impl_;
  const std::vector<Export>& exports = inst.module->Exports();
  for (size_t i = 0; i < exports.size(); ++i) {
    const Export& e = exports[i];
    if (e.kind != ExternKind::kFunc || e.name != name) continue;
    if (args.size() != e.params.size()) {
      error = std::string(name) + ": wrong number of arguments";
      return false;
    }
    interp::Values params;
    for (size_t p = 0; p < args.size(); ++p) {
      if (e.params[p] == "i32") {
        params.push_back(interp::Value::Make(static_cast<interp::u32>(args[p])));
      } else if (e.params[p] == "i64") {
        params.push_back(interp::Value::Make(static_cast<interp::u64>(args[p])));
      } else {
        error = std::string(name) + ": parameter of type " + e.params[p] + " is not supported";
        return false;
      }
    }
    interp::Values values;
    if (!inst.Run(inst.instance->exports()[i], params, bound, values, error)) return false;
    results.clear();
    for (size_t r = 0; r < values.size(); ++r) {
      results.push_back(e.results[r] == "i64" ? values[r].Get<interp::u64>() : values[r].Get<interp::u32>());
    }
    return true;
  }
  error = "no exported function " + std::string(name);
  return false;
}

bool WasmInstance::Write(uint64_t offset, std::string_view bytes) {
  interp::Memory* memory = impl_->memory.get();
  if (memory == nullptr || !memory->IsValidAccess(offset, 0, bytes.size())) return false;
  std::memcpy(memory->UnsafeData() + offset, bytes.data(), bytes.size());
  return true;
}

bool WasmInstance::Read(uint64_t offset, uint64_t length, std::string& out) const {
  interp::Memory* memory = impl_->memory.get();
  if (memory == nullptr || !memory->IsValidAccess(offset, 0, length)) return false;
  out.assign(reinterpret_cast<const char*>(memory->UnsafeData() + offset), length);
  return true;
}

namespace {

bool ZeroPage(const unsigned char* page, size_t size) {
  uint64_t any = 0;
  for (size_t i = 0; i < size; i += sizeof any) {
    uint64_t word;
    std::memcpy(&word, page + i, sizeof word);
    any |= word;
  }
  return any == 0;
}

// The memory's bytes lie in the interpreter's own allocation, private and anonymous (the
// allocator's heap or a block it mapped), where a page given back reads as zeros.
uint64_t ReleaseZeroPagesOf(interp::Memory& memory) {
  const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  const auto begin = reinterpret_cast<uintptr_t>(memory.UnsafeData());
  const uintptr_t end = begin + memory.ByteSize();
  uint64_t released = 0;
  uintptr_t run = 0;  // where the zero pages before p start, or 0 (no page starts at 0 here)
  auto release = [&](uintptr_t to) {
    if (run != 0 && to > run && madvise(reinterpret_cast<void*>(run), to - run, MADV_DONTNEED) == 0) {
      released += to - run;
    }
    run = 0;
  };
  for (uintptr_t p = (begin + page - 1) / page * page; p + page <= end; p += page) {
    if (ZeroPage(reinterpret_cast<const unsigned char*>(p), page)) {
      if (run == 0) run = p;
    } else {
      release(p);
    }
  }
  if (run != 0) release(end / page * page);
  return released;
}

}  // namespace

uint64_t WasmInstance::ReleaseZeroPages() {
  uint64_t released = 0;
  for (const interp::Ref& ref : impl_->instance->memories()) {
    if (interp::Memory* memory = impl_->store.UnsafeGet<interp::Memory>(ref).get()) {
      released += ReleaseZeroPagesOf(*memory);
    }
  }
  return released;
}

void WasmInstance::CountInstructions() { impl_->counting = true; }
uint64_t WasmInstance::Instructions() const { return impl_->instructions; }

End WasmInstance::EndReason() const { return impl_->end; }
const std::string& WasmInstance::EndText() const { return impl_->end_text; }

}  // namespace moduleworker::wasm

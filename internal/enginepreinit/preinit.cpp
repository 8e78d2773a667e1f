#include "enginepreinit/preinit.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <utility>
#include <vector>

#include "wabt/binary-reader-ir.h"
#include "wabt/binary-reader.h"
#include "wabt/binary-writer.h"
#include "wabt/cast.h"
#include "wabt/interp/binary-reader-interp.h"
#include "wabt/interp/interp.h"
#include "wabt/ir.h"
#include "wabt/stream.h"

namespace enginepreinit {

namespace {

namespace interp = wabt::interp;

constexpr const char* kInitialize = "_initialize";

// A run of zero bytes shorter than this stays inside the data segment around it: a segment's
// own header (flags, offset expression, size) costs about as much.
constexpr size_t kZeroGap = 16;

std::string ReadError(const char* what, const wabt::Errors& errors) {
  std::string out = std::string(what) + ": invalid module";
  if (errors.empty()) return out;
  char where[32];
  std::snprintf(where, sizeof where, " at offset 0x%zx", errors.front().loc.offset);
  return out + ": " + errors.front().message + where;
}

// A module instantiated in the interpreter, each import a stand-in that records its name and
// traps: nothing the host could answer reaches the state that is kept.
struct Instantiated {
  interp::Store store;
  interp::Module::Ptr module;
  interp::Instance::Ptr instance;
  std::string import_called;  // "module.name" of the first import called
};

bool Instantiate(std::string_view wasm, Instantiated& run, std::string& error) {
  wabt::Errors errors;
  interp::ModuleDesc desc;
  const wabt::ReadBinaryOptions options;  // the default features; names are not read
  if (wabt::Failed(interp::ReadBinaryInterp("engine", wasm.data(), wasm.size(), options, &errors, &desc))) {
    error = ReadError("interpreter", errors);
    return false;
  }
  run.module = interp::Module::New(run.store, std::move(desc));
  interp::RefVec imports;
  for (const interp::ImportType& t : run.module->import_types()) {
    const auto* type = wabt::dyn_cast<interp::FuncType>(t.type.get());
    if (type == nullptr) {
      error = "import " + t.module + "." + t.name + " is not a function";
      return false;
    }
    std::string name = t.module + "." + t.name;
    Instantiated* self = &run;
    interp::HostFunc::Ptr func = interp::HostFunc::New(
        run.store, *type,
        [self, name](interp::Thread& thread, const interp::Values&, interp::Values&, interp::Trap::Ptr* trap) {
          if (self->import_called.empty()) self->import_called = name;
          *trap = interp::Trap::New(thread.store(), "import called during initialization: " + name);
          return wabt::Result::Error;
        });
    imports.push_back(func.ref());
  }
  interp::Trap::Ptr trap;
  run.instance = interp::Instance::Instantiate(run.store, run.module.ref(), imports, &trap);
  if (!run.instance) {
    error = "instantiate: " + (trap ? trap->message() : std::string("failed"));
    return false;
  }
  return true;
}

// Runs the exported `_initialize` to completion. Returns false with error set on a trap.
bool RunInitialize(Instantiated& run, std::string& error) {
  const std::vector<interp::ExportType> exports = run.module->export_types();
  for (size_t i = 0; i < exports.size(); ++i) {
    if (exports[i].name != kInitialize || exports[i].type->kind != wabt::ExternalKind::Func) continue;
    interp::Func::Ptr func = run.store.UnsafeGet<interp::Func>(run.instance->exports()[i]);
    interp::Values results;
    interp::Trap::Ptr trap;
    if (wabt::Failed(func->Call(run.store, {}, results, &trap))) {
      error = std::string(kInitialize) + " traps: " + (trap ? trap->message() : std::string("unknown trap"));
      return false;
    }
    return true;
  }
  error = std::string("no exported function ") + kInitialize;
  return false;
}

// What initialization can change, read out of an instance in a form that compares across
// stores: the memory, the globals' bits, each table entry as a function index (-1 for null) and
// the length of each element segment.
struct State {
  std::vector<uint8_t> memory;
  uint64_t pages = 0;
  std::vector<uint64_t> globals;
  std::vector<std::vector<int64_t>> tables;
  std::vector<uint64_t> elem_sizes;

  bool operator==(const State& o) const {
    return memory == o.memory && pages == o.pages && globals == o.globals && tables == o.tables &&
           elem_sizes == o.elem_sizes;
  }
  bool operator!=(const State& o) const { return !(*this == o); }
};

uint64_t Bits(const interp::Value& v, interp::ValueType type) {
  switch (type) {
    case wabt::Type::I32: return v.Get<interp::u32>();
    case wabt::Type::I64: return v.Get<interp::u64>();
    case wabt::Type::F32: {
      const interp::f32 f = v.Get<interp::f32>();
      uint32_t bits;
      std::memcpy(&bits, &f, sizeof bits);
      return bits;
    }
    case wabt::Type::F64: {
      const interp::f64 f = v.Get<interp::f64>();
      uint64_t bits;
      std::memcpy(&bits, &f, sizeof bits);
      return bits;
    }
    default: return 0;  // refused before a snapshot is taken
  }
}

State Capture(Instantiated& run) {
  State s;
  interp::Store& store = run.store;
  if (!run.instance->memories().empty()) {
    interp::Memory::Ptr memory = store.UnsafeGet<interp::Memory>(run.instance->memories()[0]);
    s.memory.assign(memory->UnsafeData(), memory->UnsafeData() + memory->ByteSize());
    s.pages = memory->PageSize();
  }
  for (const interp::Ref& ref : run.instance->globals()) {
    interp::Global::Ptr global = store.UnsafeGet<interp::Global>(ref);
    s.globals.push_back(Bits(global->Get(), global->type().type));
  }
  const interp::RefVec& funcs = run.instance->funcs();
  for (const interp::Ref& ref : run.instance->tables()) {
    interp::Table::Ptr table = store.UnsafeGet<interp::Table>(ref);
    std::vector<int64_t> entries;
    for (const interp::Ref& e : table->elements()) {
      int64_t index = e == interp::Ref::Null ? -1 : -2;
      for (size_t f = 0; f < funcs.size() && index == -2; ++f) {
        if (funcs[f] == e) index = static_cast<int64_t>(f);
      }
      entries.push_back(index);
    }
    s.tables.push_back(std::move(entries));
  }
  for (const interp::ElemSegment& elem : run.instance->elems()) s.elem_sizes.push_back(elem.size());
  return s;
}

// Why a module cannot be snapshot as it is, or "" when it can.
std::string Unsupported(const wabt::Module& m) {
  const wabt::Export* init = m.GetExport(kInitialize);
  if (init == nullptr || init->kind != wabt::ExternalKind::Func) return "it exports no _initialize function";
  const wabt::Index index = m.GetFuncIndex(init->var);
  if (index < m.num_func_imports || index >= m.funcs.size()) return "its _initialize is not a function of its own";
  const wabt::Func& func = *m.funcs[index];
  if (func.GetNumParams() != 0 || func.GetNumResults() != 0) return "its _initialize takes parameters or returns results";
  if (func.exprs.empty()) return "its _initialize does nothing";
  if (m.num_tag_imports + m.num_table_imports + m.num_memory_imports + m.num_global_imports != 0) {
    return "it imports more than functions";
  }
  if (!m.starts.empty()) return "it has a start function";
  if (m.memories.size() != 1) return "it has no single memory of its own";
  if (m.memories[0]->page_limits.is_64 || m.memories[0]->page_limits.is_shared) {
    return "its memory is 64-bit or shared";
  }
  for (const wabt::DataSegment* d : m.data_segments) {
    if (d->kind != wabt::SegmentKind::Active) return "it has passive data segments";
    if (d->offset.size() != 1 || d->offset.front().type() != wabt::ExprType::Const) {
      return "a data segment's offset is not a constant";
    }
  }
  for (const wabt::Global* g : m.globals) {
    if (!g->mutable_) continue;
    if (g->type != wabt::Type::I32 && g->type != wabt::Type::I64 && g->type != wabt::Type::F32 &&
        g->type != wabt::Type::F64) {
      return "a mutable global is neither an integer nor a float";
    }
  }
  return "";
}

// The non-zero ranges of memory as [begin, end) pairs, zero gaps shorter than kZeroGap kept.
std::vector<std::pair<size_t, size_t>> DataRanges(const std::vector<uint8_t>& memory) {
  std::vector<std::pair<size_t, size_t>> out;
  const size_t n = memory.size();
  size_t i = 0;
  while (i < n) {
    while (i < n && memory[i] == 0) ++i;
    if (i == n) break;
    const size_t begin = i;
    size_t end = i;  // one past the last non-zero byte seen
    while (i < n && i - end < kZeroGap) {
      if (memory[i] != 0) end = i + 1;
      ++i;
    }
    out.emplace_back(begin, end);
    i = end;
  }
  return out;
}

wabt::Const ConstOf(wabt::Type type, uint64_t bits) {
  switch (type) {
    case wabt::Type::I64: return wabt::Const::I64(bits);
    case wabt::Type::F32: return wabt::Const::F32(static_cast<uint32_t>(bits));
    case wabt::Type::F64: return wabt::Const::F64(bits);
    default: return wabt::Const::I32(static_cast<uint32_t>(bits));
  }
}

// Rewrites m to start in state s, with an empty _initialize.
void Rewrite(wabt::Module& m, const State& s, Outcome& out) {
  for (auto it = m.fields.begin(); it != m.fields.end();) {
    it = it->type() == wabt::ModuleFieldType::DataSegment ? m.fields.erase(it) : std::next(it);
  }
  m.data_segments.clear();
  m.data_segment_bindings.clear();
  for (const auto& [begin, end] : DataRanges(s.memory)) {
    auto field = std::make_unique<wabt::DataSegmentModuleField>();
    wabt::DataSegment& d = field->data_segment;
    d.kind = wabt::SegmentKind::Active;
    d.memory_var = wabt::Var(0, wabt::Location());
    d.offset.push_back(std::make_unique<wabt::ConstExpr>(wabt::Const::I32(static_cast<uint32_t>(begin))));
    d.data.assign(s.memory.begin() + static_cast<std::ptrdiff_t>(begin),
                  s.memory.begin() + static_cast<std::ptrdiff_t>(end));
    out.data_bytes += end - begin;
    ++out.data_segments;
    m.AppendField(std::move(field));
  }

  wabt::Limits& limits = m.memories[0]->page_limits;
  out.pages_before = limits.initial;
  out.pages_after = s.pages;
  limits.initial = s.pages;

  for (size_t i = 0; i < m.globals.size(); ++i) {
    wabt::Global& g = *m.globals[i];
    if (!g.mutable_) continue;
    g.init_expr.clear();
    g.init_expr.push_back(std::make_unique<wabt::ConstExpr>(ConstOf(g.type, s.globals[i])));
    ++out.globals_set;
  }

  wabt::Func& init = *m.funcs[m.GetFuncIndex(m.GetExport(kInitialize)->var)];
  init.exprs.clear();
  init.local_types.Set({});
}

bool Write(const wabt::Module& m, std::string& bytes, std::string& error) {
  wabt::MemoryStream stream;
  wabt::WriteBinaryOptions options;
  options.canonicalize_lebs = true;
  options.relocatable = false;
  options.write_debug_names = false;
  if (wabt::Failed(wabt::WriteBinaryModule(&stream, &m, options))) {
    error = "writing the module failed";
    return false;
  }
  const wabt::OutputBuffer& buffer = stream.output_buffer();
  bytes.assign(reinterpret_cast<const char*>(buffer.data.data()), buffer.data.size());
  return true;
}

void Leave(std::string_view wasm, std::string reason, Outcome& out) {
  out.preinitialized = false;
  out.reason = std::move(reason);
  out.module.assign(wasm.data(), wasm.size());
}

bool PreInitializeUnguarded(std::string_view wasm, Outcome& out, std::string& error) {
  out = Outcome{};
  wabt::Errors errors;
  wabt::Module m;
  const wabt::ReadBinaryOptions options;
  if (wabt::Failed(wabt::ReadBinaryIr("engine", wasm.data(), wasm.size(), options, &errors, &m))) {
    error = ReadError("reader", errors);
    return false;
  }
  if (std::string why = Unsupported(m); !why.empty()) {
    Leave(wasm, std::move(why), out);
    return true;
  }

  Instantiated original;
  if (!Instantiate(wasm, original, error)) return false;
  const State fresh = Capture(original);
  if (!RunInitialize(original, error)) {
    if (original.import_called.empty()) return false;
    // A snapshot would hand every worker the same answer.
    Leave(wasm, "its _initialize calls " + original.import_called, out);
    error.clear();
    return true;
  }
  const State after = Capture(original);
  if (after.tables != fresh.tables || after.elem_sizes != fresh.elem_sizes) {
    Leave(wasm, "its _initialize changes a table or drops an element segment", out);
    return true;
  }

  Rewrite(m, after, out);
  std::string rewritten;
  if (!Write(m, rewritten, error)) return false;

  // The new module must start exactly where the old one's initialization ended, and its
  // _initialize must change nothing.
  Instantiated check;
  if (!Instantiate(rewritten, check, error)) {
    error = "the rewritten module: " + error;
    return false;
  }
  if (Capture(check) != after) {
    error = "the rewritten module does not start in the initialized state";
    return false;
  }
  if (!RunInitialize(check, error)) {
    error = "the rewritten module: " + error;
    return false;
  }
  if (Capture(check) != after) {
    error = "the rewritten module's _initialize changes its state";
    return false;
  }
  out.preinitialized = true;
  out.module = std::move(rewritten);
  return true;
}

}  // namespace

bool PreInitialize(std::string_view wasm, Outcome& out, std::string& error) {
  try {
    return PreInitializeUnguarded(wasm, out, error);
  } catch (const std::exception& e) {
    // The interpreter's stacks and memories are standard containers.
    error = std::string("out of memory: ") + e.what();
    return false;
  }
}

}  // namespace enginepreinit

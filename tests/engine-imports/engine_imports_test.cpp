// Every engine module in the build's engine folder may import only the WASI functions that the
// worker's runtime provides, and must export the engine ABI. A module that breaks either would
// be refused by every worker at compile time; this finds it at build time instead.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/process.h"
#include "base/strings.h"

namespace {

namespace fs = std::filesystem;

// The runtime's allow-list of "wasi_snapshot_preview1" functions.
const std::set<std::string> kAllowed = {
    "sched_yield",    "proc_exit",         "args_get",       "args_sizes_get",      "clock_time_get",
    "clock_res_get",  "environ_get",       "environ_sizes_get", "fd_write",         "fd_read",
    "fd_close",       "fd_fdstat_get",     "fd_fdstat_set_flags", "fd_prestat_get", "fd_prestat_dir_name",
    "random_get",     "poll_oneoff",
};

std::vector<fs::path> EngineModules() {
  std::vector<fs::path> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(VS_ENGINE_DIR, ec); !ec && it != fs::end(it); it.increment(ec)) {
    if (it->is_regular_file() && it->path().extension() == ".wasm") out.push_back(it->path());
  }
  return out;
}

// The lines of one section of `wasm-objdump -x` that list its entries.
std::vector<std::string> Section(const fs::path& module, const char* section) {
  auto r = base::RunCommand({"wasm-objdump", "-x", "-j", section, module.string()}, std::chrono::seconds(30), 16 << 20);
  EXPECT_TRUE(r) << (r ? "" : r.error().Message());
  std::vector<std::string> out;
  if (!r) return out;
  for (const std::string& line : base::Split(r->out, '\n')) {
    if (line.starts_with(" - ")) out.push_back(line);
  }
  return out;
}

// The imports of a module that the runtime would refuse, as "module.name".
std::vector<std::string> ForbiddenImports(const fs::path& m) {
  std::vector<std::string> out;
  for (const std::string& line : Section(m, "Import")) {
    // " - func[0] sig=2 <random_get> <- wasi_snapshot_preview1.random_get"
    const size_t at = line.rfind(" <- ");
    const std::string name = at == std::string::npos ? line : line.substr(at + 4);
    const std::string prefix = "wasi_snapshot_preview1.";
    const bool allowed = line.starts_with(" - func[") && name.starts_with(prefix) &&
                         kAllowed.contains(name.substr(prefix.size()));
    if (!allowed) out.push_back(name);
  }
  return out;
}

// The ABI exports a module lacks, as "kind:name".
std::vector<std::string> MissingExports(const fs::path& m) {
  std::set<std::string> exports;
  for (const std::string& line : Section(m, "Export")) {
    // " - func[2] <input_ptr> -> "input_ptr""
    const size_t at = line.rfind(" -> \"");
    if (at == std::string::npos) continue;
    exports.insert(line.substr(3, line.find('[') - 3) + ":" + line.substr(at + 5, line.size() - at - 6));
  }
  std::vector<std::string> out;
  for (const char* want : {"func:_initialize", "func:input_ptr", "func:handle", "memory:memory"}) {
    if (!exports.contains(want)) out.push_back(want);
  }
  return out;
}

std::string Join(const std::vector<std::string>& v) {
  std::string out;
  for (const std::string& s : v) out += (out.empty() ? "" : " ") + s;
  return out;
}

TEST(EngineModules, ImportOnlyAllowedWASIFunctionsAndExportTheABI) {
  const auto modules = EngineModules();
  ASSERT_FALSE(modules.empty()) << "no engine modules under " << VS_ENGINE_DIR;
  for (const fs::path& m : modules) {
    EXPECT_EQ(Join(ForbiddenImports(m)), "") << m;
    // Test-only modules under testing/ may export other call glue; every decoy engine has the ABI.
    if (m.parent_path().filename() != "testing") EXPECT_EQ(Join(MissingExports(m)), "") << m;
  }
}

TEST(EngineModules, AuditFindsForbiddenImportsAndMissingExports) {
  const fs::path dir = fs::temp_directory_path() / ("vs-engine-audit-" + std::to_string(getpid()));
  fs::create_directories(dir);
  const fs::path wat = dir / "bad.wat", wasm = dir / "bad.wasm";
  {
    FILE* f = fopen(wat.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs(R"((module
  (import "wasi_snapshot_preview1" "fd_write" (func (param i32 i32 i32 i32) (result i32)))
  (import "wasi_snapshot_preview1" "path_open" (func (param i32) (result i32)))
  (import "env" "f" (func))
  (import "env" "memory" (memory 1))
  (func (export "handle") (param i32) (result i64) (i64.const 0)))
)",
          f);
    fclose(f);
  }
  auto r = base::RunCommand({"wat2wasm", wat.string(), "-o", wasm.string()}, std::chrono::seconds(30), 1 << 20);
  ASSERT_TRUE(r && r->status.Success());
  EXPECT_EQ(Join(ForbiddenImports(wasm)), "wasi_snapshot_preview1.path_open env.f env.memory");
  EXPECT_EQ(Join(MissingExports(wasm)), "func:_initialize func:input_ptr memory:memory");
  fs::remove_all(dir);
}

}  // namespace

// Build step: writes the worker's filter program, made from FilterRules, as a C++ source. The
// program is made for two stand-in process ids; it must differ only in the constants that hold
// them, which become the slots the worker fills in with its own id.
#include <cstdio>
#include <fstream>
#include <vector>

#include "workersandbox/filter_rules.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUTPUT.cpp\n", argv[0]);
    return 2;
  }
  constexpr pid_t kFirst = 0x5a5a5a01, kSecond = 0x5a5a5a02;
  auto a = syscallfilter::Program(workersandbox::FilterRules(kFirst));
  auto b = syscallfilter::Program(workersandbox::FilterRules(kSecond));
  if (!a || !b) {
    std::fprintf(stderr, "filter program: %s\n", (a ? b.error() : a.error()).Message().c_str());
    return 1;
  }
  if (a->size() != b->size()) {
    std::fprintf(stderr, "filter program: its size depends on the process id\n");
    return 1;
  }
  std::vector<size_t> slots;
  for (size_t i = 0; i < a->size(); ++i) {
    const sock_filter& x = (*a)[i];
    const sock_filter& y = (*b)[i];
    if (x.code == y.code && x.jt == y.jt && x.jf == y.jf && x.k == y.k) continue;
    if (x.code != y.code || x.jt != y.jt || x.jf != y.jf || x.k != kFirst || y.k != kSecond) {
      std::fprintf(stderr, "filter program: instruction %zu depends on the process id in another way\n", i);
      return 1;
    }
    slots.push_back(i);
  }
  std::ofstream out(argv[1]);
  out << "// Made by filter_gen from filter_rules.h; do not edit.\n"
         "#include \"workersandbox/filter_rules.h\"\n\n"
         "namespace workersandbox {\nnamespace {\n\nconst sock_filter kProgram[] = {\n";
  for (const sock_filter& f : *a) {
    out << "    {" << f.code << ", " << unsigned{f.jt} << ", " << unsigned{f.jf} << ", " << f.k << "u},\n";
  }
  out << "};\nconst size_t kPidSlots[] = {";
  for (size_t i = 0; i < slots.size(); ++i) out << (i ? ", " : "") << slots[i];
  out << "};\n\n}  // namespace\n\n"
         "const FilterTemplate kFilterTemplate = {kProgram, std::size(kProgram), kPidSlots, std::size(kPidSlots)};\n\n"
         "}  // namespace workersandbox\n";
  out.close();
  return out ? 0 : 1;
}

// Build step: writes the worker's filter programs, made from FilterRules and ForkedRules, as a C++
// source. A program for a process id is made for two stand-in ids; it must differ only in the
// constants that hold them, which become the slots the worker fills in with its own id.
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "workersandbox/filter_rules.h"

namespace {

bool Write(std::ofstream& out, const std::string& name,
           const std::function<std::vector<syscallfilter::Rule>(pid_t)>& rules) {
  constexpr pid_t kFirst = 0x5a5a5a01, kSecond = 0x5a5a5a02;
  const bool allows = name == "kForkedFilter";
  const uint32_t otherwise = allows ? SCMP_ACT_ALLOW : SCMP_ACT_ERRNO(EPERM);
  auto a = syscallfilter::Program(rules(kFirst), otherwise);
  auto b = syscallfilter::Program(rules(kSecond), otherwise);
  if (!a || !b) {
    std::fprintf(stderr, "filter program %s: %s\n", name.c_str(), (a ? b.error() : a.error()).Message().c_str());
    return false;
  }
  if (a->size() != b->size()) {
    std::fprintf(stderr, "filter program %s: its size depends on the process id\n", name.c_str());
    return false;
  }
  std::vector<size_t> slots;
  for (size_t i = 0; i < a->size(); ++i) {
    const sock_filter& x = (*a)[i];
    const sock_filter& y = (*b)[i];
    if (x.code == y.code && x.jt == y.jt && x.jf == y.jf && x.k == y.k) continue;
    if (x.code != y.code || x.jt != y.jt || x.jf != y.jf || x.k != kFirst || y.k != kSecond) {
      std::fprintf(stderr, "filter program %s: instruction %zu depends on the process id in another way\n",
                   name.c_str(), i);
      return false;
    }
    slots.push_back(i);
  }
  out << "const sock_filter " << name << "Program[] = {\n";
  for (const sock_filter& f : *a) {
    out << "    {" << f.code << ", " << unsigned{f.jt} << ", " << unsigned{f.jf} << ", " << f.k << "u},\n";
  }
  // An array of no elements is not C++: a program without slots gets one that is never read.
  out << "};\nconst size_t " << name << "Slots[] = {";
  for (size_t i = 0; i < slots.size(); ++i) out << (i ? ", " : "") << slots[i];
  if (slots.empty()) out << "0";
  out << "};\n";
  out << "}  // namespace\nconst FilterTemplate " << name << " = {" << name << "Program, std::size(" << name
      << "Program), " << name << "Slots, " << slots.size() << "};\nnamespace {\n\n";
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUTPUT.cpp\n", argv[0]);
    return 2;
  }
  std::ofstream out(argv[1]);
  out << "// Made by filter_gen from filter_rules.h; do not edit.\n"
         "#include \"workersandbox/filter_rules.h\"\n\n"
         "namespace workersandbox {\nnamespace {\n\n";
  if (!Write(out, "kFilterTemplate", [](pid_t pid) { return workersandbox::FilterRules(pid); }) ||
      !Write(out, "kOriginFilterTemplate", [](pid_t pid) { return workersandbox::FilterRules(pid, true); }) ||
      !Write(out, "kForkedFilter", [](pid_t) { return workersandbox::ForkedRules(); })) {
    return 1;
  }
  out << "}  // namespace\n}  // namespace workersandbox\n";
  out.close();
  return out ? 0 : 1;
}

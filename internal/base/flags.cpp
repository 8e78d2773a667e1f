#include "base/flags.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "base/strings.h"

namespace base {

void FlagSet::String(std::string name, std::string* target, std::string help) {
  flags_.push_back({std::move(name), Kind::kString, target, std::move(help), *target});
}

void FlagSet::Bool(std::string name, bool* target, std::string help) {
  flags_.push_back({std::move(name), Kind::kBool, target, std::move(help), *target ? "true" : "false"});
}

void FlagSet::Int(std::string name, int64_t* target, std::string help) {
  flags_.push_back({std::move(name), Kind::kInt, target, std::move(help), std::to_string(*target)});
}

FlagSet::Flag* FlagSet::Find(std::string_view name) {
  for (auto& f : flags_) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

Result<FlagSet::Parsed> FlagSet::Parse(const std::vector<std::string>& args) {
  Parsed out;
  given_.clear();
  size_t i = 0;
  for (; i < args.size(); ++i) {
    std::string_view a = args[i];
    if (a.size() < 2 || a[0] != '-') break;
    if (a == "--") {
      ++i;
      break;
    }
    a.remove_prefix(a[1] == '-' ? 2 : 1);
    if (a.empty() || a[0] == '-' || a[0] == '=') return Failf("bad flag syntax: {}", args[i]);
    std::string name(a);
    std::optional<std::string> value;
    if (const size_t eq = a.find('='); eq != std::string_view::npos) {
      name = std::string(a.substr(0, eq));
      value = std::string(a.substr(eq + 1));
    }
    Flag* f = Find(name);
    if (!f) {
      if (name == "h" || name == "help") {
        out.help = true;
        return out;
      }
      return Failf("flag provided but not defined: -{}", name);
    }
    given_.push_back(name);
    if (f->kind == Kind::kBool) {
      bool v = true;
      if (value) {
        const std::string lower = ToLower(*value);
        if (lower == "1" || lower == "t" || lower == "true") {
          v = true;
        } else if (lower == "0" || lower == "f" || lower == "false") {
          v = false;
        } else {
          return Failf("invalid boolean value {} for -{}: parse error", Quote(*value), name);
        }
      }
      *static_cast<bool*>(f->target) = v;
      continue;
    }
    if (!value) {
      if (i + 1 >= args.size()) return Failf("flag needs an argument: -{}", name);
      value = args[++i];
    }
    if (f->kind == Kind::kString) {
      *static_cast<std::string*>(f->target) = *value;
    } else {
      int64_t n = 0;
      auto [p, ec] = std::from_chars(value->data(), value->data() + value->size(), n);
      if (ec != std::errc() || p != value->data() + value->size()) {
        return Failf("invalid value {} for flag -{}: parse error", Quote(*value), name);
      }
      *static_cast<int64_t*>(f->target) = n;
    }
  }
  out.rest.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return out;
}

bool FlagSet::Given(std::string_view name) const {
  return std::find(given_.begin(), given_.end(), name) != given_.end();
}

std::string FlagSet::Usage() const {
  std::string out = "Usage of " + program_ + ":\n";
  std::vector<const Flag*> sorted;
  for (const auto& f : flags_) sorted.push_back(&f);
  std::sort(sorted.begin(), sorted.end(), [](const Flag* a, const Flag* b) { return a->name < b->name; });
  for (const Flag* f : sorted) {
    out += "  -" + f->name;
    if (f->kind == Kind::kString) out += " string";
    if (f->kind == Kind::kInt) out += " int";
    out += "\n    \t" + f->help;
    if (f->kind == Kind::kString && !f->def.empty()) out += " (default " + Quote(f->def) + ")";
    if (f->kind == Kind::kInt && f->def != "0") out += " (default " + f->def + ")";
    out += "\n";
  }
  return out;
}

std::vector<std::string> FlagSet::ParseOrExit(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto parsed = Parse(args);
  if (!parsed) {
    std::fprintf(stderr, "%s\n%s", parsed.error().Message().c_str(), Usage().c_str());
    std::exit(2);
  }
  if (parsed->help) {
    std::fputs(Usage().c_str(), stderr);
    std::exit(0);
  }
  return parsed->rest;
}

}  // namespace base

#include "regexp/regexp.h"

#include "regexp/internal.h"

namespace regexp {

struct Regexp::Impl {
  Impl(internal::Prog p, std::vector<std::string> n, int groups)
      : prog(std::move(p)), names(std::move(n)), num_groups(groups), dfa(prog) {}
  internal::Prog prog;
  std::vector<std::string> names;
  int num_groups;
  internal::Dfa dfa;  // refers to prog, which stays put inside the heap-held Impl
};

sdk::expected<Regexp, std::string> Regexp::Compile(std::string_view pattern) {
  auto ast = internal::Parse(pattern);
  if (!ast) return sdk::unexpected(std::move(ast).error());
  auto prog = internal::Compile(*ast);
  if (!prog) return sdk::unexpected(std::move(prog).error());
  const int groups = ast->num_groups;
  return Regexp(std::make_unique<Impl>(std::move(*prog), std::move(ast->names), groups));
}

Regexp::Regexp(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Regexp::Regexp(Regexp&&) noexcept = default;
Regexp& Regexp::operator=(Regexp&&) noexcept = default;
Regexp::~Regexp() = default;

bool Regexp::Match(std::string_view text) { return impl_->dfa.Match(text); }
bool Regexp::BuildStates(size_t max_bytes) { return impl_->dfa.Explore(max_bytes); }

std::vector<Span> Regexp::Search(std::string_view text) const { return internal::SearchNfa(impl_->prog, text); }

int Regexp::NumGroups() const { return impl_->num_groups; }
const std::vector<std::string>& Regexp::GroupNames() const { return impl_->names; }
int Regexp::ProgramSize() const { return static_cast<int>(impl_->prog.insts.size()); }
int Regexp::DfaResets() const { return impl_->dfa.Resets(); }

struct Set::Impl {
  Impl(internal::Prog p, size_t n) : prog(std::move(p)), size(n), dfa(prog, true) {}
  internal::Prog prog;
  size_t size;
  internal::Dfa dfa;
};

sdk::expected<Set, std::string> Set::Compile(const std::vector<std::string>& patterns) {
  std::vector<internal::Ast> asts;
  for (const std::string& p : patterns) {
    auto ast = internal::Parse(p);
    if (!ast) return sdk::unexpected(std::move(ast).error());
    asts.push_back(std::move(*ast));
  }
  auto prog = internal::CompileSet(asts);
  if (!prog) return sdk::unexpected(std::move(prog).error());
  return Set(std::make_unique<Impl>(std::move(*prog), patterns.size()));
}

Set::Set(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Set::Set(Set&&) noexcept = default;
Set& Set::operator=(Set&&) noexcept = default;
Set::~Set() = default;

void Set::Match(std::string_view text, std::vector<bool>& matched) { impl_->dfa.MatchSet(text, matched); }
bool Set::BuildStates(size_t max_bytes) { return impl_->dfa.Explore(max_bytes); }
size_t Set::size() const { return impl_->size; }

}  // namespace regexp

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

std::vector<Span> Regexp::Search(std::string_view text) const { return internal::SearchNfa(impl_->prog, text); }

int Regexp::NumGroups() const { return impl_->num_groups; }
const std::vector<std::string>& Regexp::GroupNames() const { return impl_->names; }
int Regexp::ProgramSize() const { return static_cast<int>(impl_->prog.insts.size()); }
int Regexp::DfaResets() const { return impl_->dfa.resets(); }

}  // namespace regexp

// The parser: pattern text to syntax tree. It keeps its own stack of open groups, so nesting
// costs no native stack; classes are folded and negated here, so the compiler sees only sets of
// runes.
#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <span>

#include "regexp/internal.h"
#include "regexp/unicode_tables.h"
#include "sdk/encoding.h"

namespace regexp::internal {
namespace {

enum Flags : int {
  kFoldCase = 1,
  kDotNL = 2,
  kMultiLine = 4,
  kUngreedy = 8,
};

using Ranges = std::vector<RuneRange>;

std::string Quoted(std::string_view what, std::string_view fragment) {
  std::string out(what);
  out += ": `";
  out += fragment;
  out += '`';
  return out;
}

void Normalize(Ranges& r) {
  std::sort(r.begin(), r.end(), [](RuneRange a, RuneRange b) { return a.lo < b.lo; });
  size_t n = 0;
  for (const RuneRange& x : r) {
    if (n > 0 && x.lo <= r[n - 1].hi + 1) {
      r[n - 1].hi = std::max(r[n - 1].hi, x.hi);
    } else {
      r[n++] = x;
    }
  }
  r.resize(n);
}

Ranges Negated(const Ranges& normalized) {
  Ranges out;
  uint32_t next = 0;
  for (const RuneRange& x : normalized) {
    if (x.lo > next) out.push_back({next, x.lo - 1});
    next = x.hi + 1;
  }
  if (next <= kMaxRune) out.push_back({next, kMaxRune});
  return out;
}

// The runes one step along the folding orbits of lo..hi, as ranges that may also cover lo..hi.
void AddFoldImage(uint32_t lo, uint32_t hi, Ranges& out) {
  using unicode::kFolds;
  const unicode::Fold* end = kFolds + unicode::kNumFolds;
  const unicode::Fold* f =
      std::lower_bound(kFolds, end, lo, [](const unicode::Fold& e, uint32_t c) { return e.hi < c; });
  for (; f != end && f->lo <= hi; ++f) {
    const uint32_t x = std::max(lo, f->lo), y = std::min(hi, f->hi);
    if (f->delta == unicode::kEvenOdd || f->delta == unicode::kOddEven) {
      const bool even_first = f->delta == unicode::kEvenOdd;
      uint32_t a = x, b = y;
      // Widen to whole pairs: each rune's partner is its neighbour within the pair, which may lie
      // just outside the entry when the pair's second rune steps elsewhere.
      if ((a % 2 == 0) != even_first) --a;
      if ((b % 2 == 1) != even_first) ++b;
      out.push_back({a, b});
    } else {
      out.push_back({static_cast<uint32_t>(static_cast<int32_t>(x) + f->delta),
                     static_cast<uint32_t>(static_cast<int32_t>(y) + f->delta)});
    }
  }
}

// Adds lo..hi and every rune that folds to the same as one of them. Orbits hold at most four
// runes, so three steps along them reach every member.
void AddFolded(uint32_t lo, uint32_t hi, Ranges& out) {
  Ranges frontier{{lo, hi}};
  out.push_back({lo, hi});
  for (int step = 0; step < 3 && !frontier.empty(); ++step) {
    Ranges next;
    for (const RuneRange& r : frontier) AddFoldImage(r.lo, r.hi, next);
    Normalize(next);
    out.insert(out.end(), next.begin(), next.end());
    frontier = std::move(next);
  }
}

// The next rune of r's folding orbit, r itself when it has none.
uint32_t NextInOrbit(uint32_t r) {
  using unicode::kFolds;
  const unicode::Fold* end = kFolds + unicode::kNumFolds;
  const unicode::Fold* f =
      std::lower_bound(kFolds, end, r, [](const unicode::Fold& e, uint32_t c) { return e.hi < c; });
  if (f == end || f->lo > r) return r;
  if (f->delta == unicode::kEvenOdd) return r % 2 == 0 ? r + 1 : r - 1;
  if (f->delta == unicode::kOddEven) return r % 2 == 1 ? r + 1 : r - 1;
  return static_cast<uint32_t>(static_cast<int32_t>(r) + f->delta);
}

void AddRange(uint32_t lo, uint32_t hi, int flags, Ranges& out) {
  if (!(flags & kFoldCase)) {
    out.push_back({lo, hi});
  } else if (lo == hi && lo < 0x80) {
    // An ASCII rune, as in nearly every literal: its orbit without a look into the table. A
    // letter pairs with its other case, and k and s also with the Kelvin sign and the long s.
    const uint32_t lower = lo | 0x20;
    if (lower < 'a' || lower > 'z') {
      out.push_back({lo, lo});
      return;
    }
    out.push_back({lower - 0x20, lower - 0x20});
    out.push_back({lower, lower});
    if (lower == 'k') out.push_back({0x212A, 0x212A});
    if (lower == 's') out.push_back({0x17F, 0x17F});
  } else if (lo == hi) {
    // One rune, as in every literal: walk its orbit.
    uint32_t r = lo;
    int steps = 0;
    do {
      out.push_back({r, r});
      r = NextInOrbit(r);
    } while (r != lo && ++steps < 4);
  } else {
    AddFolded(lo, hi, out);
  }
}

// A group of runes (Perl, ASCII or Unicode class), added folded when case is ignored. A negated
// group is built positively, folded, then negated, so that folding cannot pull back in the runes
// the negation left out.
void AddGroup(std::span<const RuneRange> group, bool negate, int flags, Ranges& out) {
  Ranges positive;
  for (const RuneRange& r : group) AddRange(r.lo, r.hi, flags, positive);
  Normalize(positive);
  if (negate) positive = Negated(positive);
  out.insert(out.end(), positive.begin(), positive.end());
}

// Constant tables, so that they are ready before any constructor runs: an engine may compile
// expressions while it is instantiated.
constexpr RuneRange kDigit[] = {{'0', '9'}};
constexpr RuneRange kSpace[] = {{'\t', '\n'}, {'\f', '\r'}, {' ', ' '}};
constexpr RuneRange kWord[] = {{'0', '9'}, {'A', 'Z'}, {'_', '_'}, {'a', 'z'}};

struct PosixClass {
  const char* name;
  std::initializer_list<RuneRange> ranges;
};

constexpr PosixClass kPosixClasses[] = {
    {"alnum", {{'0', '9'}, {'A', 'Z'}, {'a', 'z'}}},
    {"alpha", {{'A', 'Z'}, {'a', 'z'}}},
    {"ascii", {{0, 0x7F}}},
    {"blank", {{'\t', '\t'}, {' ', ' '}}},
    {"cntrl", {{0, 0x1F}, {0x7F, 0x7F}}},
    {"digit", {{'0', '9'}}},
    {"graph", {{'!', '~'}}},
    {"lower", {{'a', 'z'}}},
    {"print", {{' ', '~'}}},
    {"punct", {{'!', '/'}, {':', '@'}, {'[', '`'}, {'{', '~'}}},
    {"space", {{'\t', '\r'}, {' ', ' '}}},
    {"upper", {{'A', 'Z'}}},
    {"word", {{'0', '9'}, {'A', 'Z'}, {'_', '_'}, {'a', 'z'}}},
    {"xdigit", {{'0', '9'}, {'A', 'F'}, {'a', 'f'}}},
};

const unicode::Group* FindGroup(const unicode::Group* groups, int n, std::string_view name) {
  const unicode::Group* end = groups + n;
  const unicode::Group* g = std::lower_bound(
      groups, end, name, [](const unicode::Group& a, std::string_view b) { return std::string_view(a.name) < b; });
  return g != end && std::string_view(g->name) == name ? g : nullptr;
}

bool UnicodeGroup(std::string_view name, Ranges& out) {
  const unicode::Group* g = FindGroup(unicode::kCategories, unicode::kNumCategories, name);
  if (!g) g = FindGroup(unicode::kScripts, unicode::kNumScripts, name);
  if (!g) return false;
  for (int i = 0; i < g->size16; ++i) out.push_back({g->ranges16[i].lo, g->ranges16[i].hi});
  for (int i = 0; i < g->size32; ++i) out.push_back({g->ranges32[i].lo, g->ranges32[i].hi});
  return true;
}

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int HexValue(char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; }
bool IsAlnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

class Parser {
 public:
  explicit Parser(std::string_view pattern) : p_(pattern) {}

  sdk::expected<Ast, std::string> Run();

 private:
  struct Group {
    int flags;      // the flags to restore when the group closes
    int cap;        // 0 for a group that captures nothing
    std::vector<std::vector<int>> alternatives;
    size_t open = 0;  // where the group's text began
    bool last_is_repeat = false;
    size_t last_begin = 0;  // where the last item's text began, for messages
  };

  int NewNode(Node n) {
    ast_.nodes.push_back(std::move(n));
    return static_cast<int>(ast_.nodes.size()) - 1;
  }
  int ClassNode(Ranges ranges) {
    Normalize(ranges);
    Node n;
    n.op = ranges.empty() ? Op::kNoMatch : Op::kClass;
    n.ranges = std::move(ranges);
    return NewNode(std::move(n));
  }
  int OpNode(Op op) {
    Node n;
    n.op = op;
    return NewNode(std::move(n));
  }
  void Push(int node, size_t begin) {
    Group& g = stack_.back();
    g.alternatives.back().push_back(node);
    g.last_is_repeat = false;
    g.last_begin = begin;
  }
  void PushLiteral(uint32_t rune, size_t begin) {
    Ranges r;
    r.reserve(4);  // a folding orbit holds at most four runes
    AddRange(rune, rune, flags_, r);
    Push(ClassNode(std::move(r)), begin);
  }
  int Close(Group& g);

  std::string ParseGroupOpen();          // empty on success
  std::string ParseRepeat(size_t begin);  // at * + ? or a valid {n,m}
  bool ParseBraces(size_t& pos, int& min, int& max) const;
  std::string ParseClass();
  std::string ParseEscape(Ranges* into_class);
  std::string ParseEscapeRune(size_t begin, uint32_t& rune);
  // At \p or \P: appends the named group, folded and negated as asked.
  std::string ParseUnicodeClass(Ranges& out);
  std::string ParseRune(uint32_t& rune);
  std::string CheckRepeatSizes() const;

  std::string_view p_;
  size_t pos_ = 0;
  int flags_ = 0;
  Ast ast_;
  std::vector<Group> stack_;
};

std::string Parser::ParseRune(uint32_t& rune) {
  size_t len;
  const int32_t c = sdk::DecodeRune(p_, pos_, len);
  if (c < 0) return Quoted("invalid UTF-8", p_.substr(pos_, 4));
  rune = static_cast<uint32_t>(c);
  pos_ += len;
  return {};
}

int Parser::Close(Group& g) {
  std::vector<int> alts;
  for (std::vector<int>& items : g.alternatives) {
    if (items.empty()) {
      alts.push_back(OpNode(Op::kEmpty));
    } else if (items.size() == 1) {
      alts.push_back(items[0]);
    } else {
      Node n;
      n.op = Op::kConcat;
      n.subs = std::move(items);
      alts.push_back(NewNode(std::move(n)));
    }
  }
  int node = alts[0];
  if (alts.size() > 1) {
    Node n;
    n.op = Op::kAlternate;
    n.subs = std::move(alts);
    node = NewNode(std::move(n));
  }
  if (g.cap > 0) {
    Node n;
    n.op = Op::kCapture;
    n.cap = g.cap;
    n.subs = {node};
    node = NewNode(std::move(n));
  }
  return node;
}

// At "(": a group, a named group, or flags.
std::string Parser::ParseGroupOpen() {
  const size_t begin = pos_;
  if (p_.substr(pos_, 2) != "(?") {
    ++pos_;
    ast_.names.emplace_back();
    stack_.push_back({flags_, ++ast_.num_groups, {{}}, begin});
    return {};
  }
  const std::string_view rest = p_.substr(pos_);
  if (rest.starts_with("(?=") || rest.starts_with("(?!") || rest.starts_with("(?<=") || rest.starts_with("(?<!")) {
    return Quoted("lookahead and lookbehind are not supported", rest.substr(0, rest[2] == '<' ? 4 : 3));
  }
  if (rest.starts_with("(?P<") || (rest.starts_with("(?<") && rest.size() > 3)) {
    const size_t name_begin = pos_ + (rest[2] == 'P' ? 4 : 3);
    const size_t close = p_.find('>', name_begin);
    if (close == std::string_view::npos) return Quoted("invalid named capture", rest);
    const std::string_view name = p_.substr(name_begin, close - name_begin);
    const bool valid = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
      return IsAlnum(c) || c == '_';
    });
    if (!valid) return Quoted("invalid named capture", p_.substr(begin, close + 1 - begin));
    if (std::find(ast_.names.begin(), ast_.names.end(), name) != ast_.names.end()) {
      return Quoted("duplicate capture group name", name);
    }
    pos_ = close + 1;
    ast_.names.emplace_back(name);
    stack_.push_back({flags_, ++ast_.num_groups, {{}}, begin});
    return {};
  }
  // Flags: (?imsU-imsU) for the rest of the group, or (?imsU-imsU:re) for re.
  size_t i = pos_ + 2;
  int flags = flags_;
  bool negated = false, any = false;
  for (; i < p_.size(); ++i) {
    const char c = p_[i];
    int flag = 0;
    switch (c) {
      case 'i': flag = kFoldCase; break;
      case 's': flag = kDotNL; break;
      case 'm': flag = kMultiLine; break;
      case 'U': flag = kUngreedy; break;
      case '-':
        if (negated) return Quoted("invalid or unsupported Perl syntax", p_.substr(begin, i + 1 - begin));
        negated = true;
        any = false;
        continue;
      case ':':
      case ')':
        // "(?:" needs no flags; "(?)" and a "-" with no flags after it are mistakes.
        if (!any && (negated || c == ')')) {
          return Quoted("invalid or unsupported Perl syntax", p_.substr(begin, i + 1 - begin));
        }
        pos_ = i + 1;
        if (c == ':') stack_.push_back({flags_, 0, {{}}, begin});
        flags_ = flags;
        return {};
      default:
        return Quoted("invalid or unsupported Perl syntax", p_.substr(begin, i + 1 - begin));
    }
    any = true;
    flags = negated ? flags & ~flag : flags | flag;
  }
  return Quoted("missing closing )", p_.substr(begin));
}

// {n}, {n,} or {n,m} at pos; false when the text is not of that form (then "{" is a literal).
bool Parser::ParseBraces(size_t& pos, int& min, int& max) const {
  size_t i = pos + 1;
  auto number = [&](int& out) {
    const size_t start = i;
    long long v = 0;
    while (i < p_.size() && p_[i] >= '0' && p_[i] <= '9') {
      if (v <= kMaxRepeat) v = v * 10 + (p_[i] - '0');
      ++i;
    }
    if (i == start) return false;
    out = static_cast<int>(std::min<long long>(v, kMaxRepeat + 1));
    return true;
  };
  if (!number(min)) return false;
  max = min;
  if (i < p_.size() && p_[i] == ',') {
    ++i;
    if (i < p_.size() && p_[i] == '}') {
      max = -1;
    } else if (!number(max)) {
      return false;
    }
  }
  if (i >= p_.size() || p_[i] != '}') return false;
  pos = i + 1;
  return true;
}

std::string Parser::ParseRepeat(size_t begin) {
  Group& g = stack_.back();
  const char c = p_[pos_];
  int min = 0, max = -1;
  size_t end = pos_ + 1;
  if (c == '+') {
    min = 1;
  } else if (c == '?') {
    max = 1;
  } else if (c == '{') {
    end = pos_;
    ParseBraces(end, min, max);
  }
  bool greedy = true;
  if (end < p_.size() && p_[end] == '?') {
    greedy = false;
    ++end;
  }
  if (flags_ & kUngreedy) greedy = !greedy;
  const std::string_view op_text = p_.substr(pos_, end - pos_);
  if (g.alternatives.back().empty()) return Quoted("missing argument to repetition operator", op_text);
  if (g.last_is_repeat) return Quoted("invalid nested repetition operator", p_.substr(g.last_begin, end - g.last_begin));
  if (c == '{' && (min > kMaxRepeat || max > kMaxRepeat || (max >= 0 && max < min))) {
    return Quoted("invalid repeat count", op_text);
  }
  Node n;
  n.greedy = greedy;
  n.subs = {g.alternatives.back().back()};
  if (c == '*') {
    n.op = Op::kStar;
  } else if (c == '+') {
    n.op = Op::kPlus;
  } else if (c == '?') {
    n.op = Op::kQuest;
  } else {
    n.op = Op::kRepeat;
    n.min = min;
    n.max = max;
  }
  g.alternatives.back().back() = NewNode(std::move(n));
  g.last_is_repeat = true;
  g.last_begin = begin;
  pos_ = end;
  return {};
}

// After a backslash at begin: one rune written as an escape.
std::string Parser::ParseEscapeRune(size_t begin, uint32_t& rune) {
  if (pos_ >= p_.size()) return "trailing backslash at end of expression";
  const char c = p_[pos_];
  switch (c) {
    case '1': case '2': case '3': case '4': case '5': case '6': case '7':
      if (pos_ + 1 >= p_.size() || p_[pos_ + 1] < '0' || p_[pos_ + 1] > '7') {
        return Quoted("backreferences are not supported", p_.substr(begin, pos_ + 1 - begin));
      }
      [[fallthrough]];
    case '0': {
      uint32_t v = static_cast<uint32_t>(c - '0');
      ++pos_;
      for (int i = 0; i < 2 && pos_ < p_.size() && p_[pos_] >= '0' && p_[pos_] <= '7'; ++i) {
        v = v * 8 + static_cast<uint32_t>(p_[pos_++] - '0');
      }
      rune = v;
      return {};
    }
    case '8': case '9':
      return Quoted("backreferences are not supported", p_.substr(begin, pos_ + 1 - begin));
    case 'x': {
      ++pos_;
      if (pos_ < p_.size() && p_[pos_] == '{') {
        size_t i = pos_ + 1;
        uint32_t v = 0;
        while (i < p_.size() && IsHex(p_[i])) {
          v = v * 16 + static_cast<uint32_t>(HexValue(p_[i]));
          if (v > kMaxRune) return Quoted("invalid escape sequence", p_.substr(begin, i + 1 - begin));
          ++i;
        }
        if (i == pos_ + 1 || i >= p_.size() || p_[i] != '}') {
          return Quoted("invalid escape sequence", p_.substr(begin, std::min(i + 1, p_.size()) - begin));
        }
        pos_ = i + 1;
        rune = v;
        return {};
      }
      if (pos_ + 1 >= p_.size() || !IsHex(p_[pos_]) || !IsHex(p_[pos_ + 1])) {
        return Quoted("invalid escape sequence", p_.substr(begin, std::min(pos_ + 2, p_.size()) - begin));
      }
      rune = static_cast<uint32_t>(HexValue(p_[pos_]) * 16 + HexValue(p_[pos_ + 1]));
      pos_ += 2;
      return {};
    }
    case 'a': rune = 7; ++pos_; return {};
    case 'f': rune = '\f'; ++pos_; return {};
    case 'n': rune = '\n'; ++pos_; return {};
    case 'r': rune = '\r'; ++pos_; return {};
    case 't': rune = '\t'; ++pos_; return {};
    case 'v': rune = '\v'; ++pos_; return {};
    default:
      break;
  }
  if (static_cast<unsigned char>(c) < 0x80 && !IsAlnum(c)) {
    rune = static_cast<unsigned char>(c);
    ++pos_;
    return {};
  }
  size_t len;
  sdk::DecodeRune(p_, pos_, len);
  return Quoted("invalid escape sequence", p_.substr(begin, pos_ + len - begin));
}

std::string Parser::ParseUnicodeClass(Ranges& out) {
  const size_t begin = pos_ - 1;  // the backslash
  bool negate = p_[pos_] == 'P';
  ++pos_;
  if (pos_ >= p_.size()) return Quoted("invalid character class range", p_.substr(begin));
  std::string_view name;
  if (p_[pos_] == '{') {
    const size_t close = p_.find('}', pos_);
    if (close == std::string_view::npos) return Quoted("invalid character class range", p_.substr(begin));
    name = p_.substr(pos_ + 1, close - pos_ - 1);
    pos_ = close + 1;
  } else {
    size_t len;
    if (sdk::DecodeRune(p_, pos_, len) < 0) return Quoted("invalid UTF-8", p_.substr(pos_, 4));
    name = p_.substr(pos_, len);
    pos_ += len;
  }
  if (name.starts_with('^')) {
    negate = !negate;
    name.remove_prefix(1);
  }
  Ranges group;
  if (!UnicodeGroup(name, group)) return Quoted("invalid character class range", p_.substr(begin, pos_ - begin));
  AddGroup(group, negate, flags_, out);
  return {};
}

// After a backslash outside a class.
std::string Parser::ParseEscape(Ranges* into_class) {
  const size_t begin = pos_;
  ++pos_;
  if (pos_ >= p_.size()) return "trailing backslash at end of expression";
  const char c = p_[pos_];
  auto perl = [&](std::span<const RuneRange> group, bool negate) {
    ++pos_;
    Ranges r;
    AddGroup(group, negate, flags_, r);
    if (into_class) {
      into_class->insert(into_class->end(), r.begin(), r.end());
    } else {
      Push(ClassNode(std::move(r)), begin);
    }
    return std::string();
  };
  switch (c) {
    case 'd': return perl(kDigit, false);
    case 'D': return perl(kDigit, true);
    case 's': return perl(kSpace, false);
    case 'S': return perl(kSpace, true);
    case 'w': return perl(kWord, false);
    case 'W': return perl(kWord, true);
    case 'p':
    case 'P': {
      Ranges r;
      if (std::string err = ParseUnicodeClass(r); !err.empty()) return err;
      if (into_class) {
        into_class->insert(into_class->end(), r.begin(), r.end());
      } else {
        Push(ClassNode(std::move(r)), begin);
      }
      return {};
    }
    default:
      break;
  }
  if (!into_class) {
    Op op = Op::kEmpty;
    switch (c) {
      case 'A': op = Op::kBeginText; break;
      case 'z': op = Op::kEndText; break;
      case 'b': op = Op::kWordBoundary; break;
      case 'B': op = Op::kNoWordBoundary; break;
      case 'C': op = Op::kAnyByte; break;
      case 'Q': {
        pos_ += 1;
        const size_t end = p_.find("\\E", pos_);
        const size_t stop = end == std::string_view::npos ? p_.size() : end;
        while (pos_ < stop) {
          const size_t at = pos_;
          uint32_t rune;
          if (std::string err = ParseRune(rune); !err.empty()) return err;
          PushLiteral(rune, at);
        }
        pos_ = end == std::string_view::npos ? p_.size() : end + 2;
        return {};
      }
      default:
        break;
    }
    if (op != Op::kEmpty) {
      ++pos_;
      Push(OpNode(op), begin);
      return {};
    }
  }
  uint32_t rune;
  if (std::string err = ParseEscapeRune(begin, rune); !err.empty()) return err;
  if (into_class) {
    AddRange(rune, rune, flags_, *into_class);
  } else {
    PushLiteral(rune, begin);
  }
  return {};
}

std::string Parser::ParseClass() {
  const size_t begin = pos_;
  ++pos_;
  bool negate = false;
  if (pos_ < p_.size() && p_[pos_] == '^') {
    negate = true;
    ++pos_;
  }
  Ranges ranges;
  bool first = true;
  for (;;) {
    if (pos_ >= p_.size()) return Quoted("missing closing ]", p_.substr(begin));
    const char c = p_[pos_];
    if (c == ']' && !first) {
      ++pos_;
      break;
    }
    first = false;
    if (c == '[' && p_.substr(pos_, 2) == "[:") {
      const size_t close = p_.find(":]", pos_ + 2);
      if (close != std::string_view::npos) {
        std::string_view name = p_.substr(pos_ + 2, close - pos_ - 2);
        const std::string_view whole = p_.substr(pos_, close + 2 - pos_);
        const bool neg = name.starts_with('^');
        if (neg) name.remove_prefix(1);
        const PosixClass* found = nullptr;
        for (const PosixClass& pc : kPosixClasses) {
          if (name == pc.name) found = &pc;
        }
        if (!found) return Quoted("invalid character class range", whole);
        AddGroup({found->ranges.begin(), found->ranges.size()}, neg, flags_, ranges);
        pos_ = close + 2;
        continue;
      }
    }
    const size_t item = pos_;
    if (c == '\\' && pos_ + 1 < p_.size() && std::strchr("dDsSwWpP", p_[pos_ + 1]) != nullptr) {
      if (std::string err = ParseEscape(&ranges); !err.empty()) return err;
      continue;
    }
    auto one = [&](uint32_t& rune) -> std::string {
      if (p_[pos_] == '\\') {
        const size_t at = pos_++;
        return ParseEscapeRune(at, rune);
      }
      return ParseRune(rune);
    };
    uint32_t lo, hi;
    if (std::string err = one(lo); !err.empty()) return err;
    hi = lo;
    if (pos_ + 1 < p_.size() && p_[pos_] == '-' && p_[pos_ + 1] != ']') {
      ++pos_;
      if (std::string err = one(hi); !err.empty()) return err;
      if (hi < lo) return Quoted("invalid character class range", p_.substr(item, pos_ - item));
    }
    AddRange(lo, hi, flags_, ranges);
  }
  Normalize(ranges);
  if (negate) ranges = Negated(ranges);
  Push(ClassNode(std::move(ranges)), begin);
  return {};
}

// Counted repetitions multiply when nested; their product is bounded like each count.
std::string Parser::CheckRepeatSizes() const {
  struct Item {
    int node;
    long long factor;
  };
  std::vector<Item> todo{{ast_.root, 1}};
  while (!todo.empty()) {
    const Item it = todo.back();
    todo.pop_back();
    const Node& n = ast_.nodes[static_cast<size_t>(it.node)];
    long long factor = it.factor;
    if (n.op == Op::kRepeat) {
      factor *= std::max(1, n.max < 0 ? n.min : n.max);
      if (factor > kMaxRepeat) return "invalid repeat count: nested counted repetitions exceed 1000";
    }
    for (int s : n.subs) todo.push_back({s, factor});
  }
  return {};
}

sdk::expected<Ast, std::string> Parser::Run() {
  if (p_.size() > kMaxPatternBytes) return sdk::unexpected(std::string("expression too large"));
  ast_.names.emplace_back();
  stack_.push_back({0, 0, {{}}});
  // About a node for each character of the usual pattern, without moving them all as they grow.
  ast_.nodes.reserve(std::min<size_t>(p_.size() + 8, 1024));
  while (pos_ < p_.size()) {
    const char c = p_[pos_];
    const size_t begin = pos_;
    std::string err;
    switch (c) {
      case '(':
        err = ParseGroupOpen();
        if (err.empty() && static_cast<int>(stack_.size()) > kMaxNesting + 1) err = "expression nests too deeply";
        break;
      case ')': {
        if (stack_.size() == 1) {
          err = Quoted("unexpected )", p_.substr(0, pos_ + 1));
          break;
        }
        ++pos_;
        Group g = std::move(stack_.back());
        stack_.pop_back();
        const int node = Close(g);
        flags_ = g.flags;
        Push(node, g.open);
        break;
      }
      case '|':
        ++pos_;
        stack_.back().alternatives.emplace_back();
        stack_.back().last_is_repeat = false;
        break;
      case '*':
      case '+':
      case '?':
        err = ParseRepeat(stack_.back().last_begin);
        break;
      case '{': {
        size_t end = pos_;
        int min, max;
        if (ParseBraces(end, min, max)) {
          err = ParseRepeat(stack_.back().last_begin);
        } else {
          ++pos_;
          PushLiteral('{', begin);
        }
        break;
      }
      case '.': {
        ++pos_;
        Ranges r;
        if (flags_ & kDotNL) {
          r = {{0, kMaxRune}};
        } else {
          r = {{0, '\n' - 1}, {'\n' + 1, kMaxRune}};
        }
        Push(ClassNode(std::move(r)), begin);
        break;
      }
      case '^':
        ++pos_;
        Push(OpNode(flags_ & kMultiLine ? Op::kBeginLine : Op::kBeginText), begin);
        break;
      case '$':
        ++pos_;
        Push(OpNode(flags_ & kMultiLine ? Op::kEndLine : Op::kEndText), begin);
        break;
      case '[':
        err = ParseClass();
        break;
      case '\\':
        err = ParseEscape(nullptr);
        break;
      default: {
        uint32_t rune;
        err = ParseRune(rune);
        if (err.empty()) PushLiteral(rune, begin);
        break;
      }
    }
    if (!err.empty()) return sdk::unexpected(std::move(err));
  }
  if (stack_.size() > 1) return sdk::unexpected(Quoted("missing closing )", p_));
  ast_.root = Close(stack_.back());
  if (std::string err = CheckRepeatSizes(); !err.empty()) return sdk::unexpected(std::move(err));
  return std::move(ast_);
}

}  // namespace

sdk::expected<Ast, std::string> Parse(std::string_view pattern) { return Parser(pattern).Run(); }

}  // namespace regexp::internal

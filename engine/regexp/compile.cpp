// The compiler: syntax tree to a byte program. Rune classes become UTF-8 byte sequences that
// share their tails, and counted repetitions are written out, within kMaxProgramSize.
#include <algorithm>
#include <map>
#include <tuple>
#include <unordered_map>

#include "regexp/internal.h"

namespace regexp::internal {
namespace {

constexpr uint32_t kEnd = UINT32_MAX;

// The frontier of a fragment: instruction fields still to point at what follows, as
// instruction * 2 + (0 for out, 1 for arg).
struct Frag {
  uint32_t begin = 0;
  std::vector<uint32_t> holes;
  bool nullable = false;
};

// Byte sets are looked up once for every byte instruction emitted: hashed, not ordered.
struct ByteSetHash {
  size_t operator()(const ByteSet& set) const {
    uint32_t h = 2166136261u;
    for (uint32_t w : set) h = (h ^ w) * 16777619u;
    return h;
  }
};

struct ByteRange {
  uint8_t lo, hi;
};

class Compiler {
 public:
  Compiler() { prog_.insts.push_back({Opcode::kFail, 0, 0}); }

  sdk::expected<Prog, std::string> Run(const Ast& ast);
  sdk::expected<Prog, std::string> RunSet(const std::vector<Ast>& asts);

 private:
  uint32_t Emit(Opcode op, uint32_t out = 0, uint32_t arg = 0) {
    if (prog_.insts.size() > limit_) too_large_ = true;
    if (too_large_) return 0;
    prog_.insts.push_back({op, out, arg});
    return static_cast<uint32_t>(prog_.insts.size() - 1);
  }
  void Patch(const std::vector<uint32_t>& holes, uint32_t target) {
    if (too_large_) return;
    for (uint32_t h : holes) {
      Inst& in = prog_.insts[h / 2];
      (h % 2 == 0 ? in.out : in.arg) = target;
    }
  }
  uint32_t Set(const ByteSet& set) {
    auto [it, added] = sets_.try_emplace(set, static_cast<uint32_t>(prog_.sets.size()));
    if (added) prog_.sets.push_back(set);
    return it->second;
  }

  Frag Empty() {
    const uint32_t i = Emit(Opcode::kNop);
    return {i, {i * 2}, true};
  }
  Frag Cat(Frag a, Frag b) {
    if (a.holes.empty()) return {a.begin, {}, false};  // a never matches
    Patch(a.holes, b.begin);
    return {a.begin, std::move(b.holes), a.nullable && b.nullable};
  }
  Frag Alt(Frag a, Frag b) {
    const uint32_t s = Emit(Opcode::kSplit, a.begin, b.begin);
    a.holes.insert(a.holes.end(), b.holes.begin(), b.holes.end());
    return {s, std::move(a.holes), a.nullable || b.nullable};
  }
  Frag Quest(Frag a, bool greedy) {
    const uint32_t s = greedy ? Emit(Opcode::kSplit, a.begin, 0) : Emit(Opcode::kSplit, 0, a.begin);
    a.holes.push_back(s * 2 + (greedy ? 1 : 0));
    return {s, std::move(a.holes), true};
  }
  // x+ loops back to x after it; x* is x+ made optional when x can match empty, because a loop
  // entered before x would otherwise rank an empty pass through x above leaving the loop.
  Frag Plus(Frag a, bool greedy) {
    const uint32_t s = greedy ? Emit(Opcode::kSplit, a.begin, 0) : Emit(Opcode::kSplit, 0, a.begin);
    Patch(a.holes, s);
    return {a.begin, {s * 2 + (greedy ? 1 : 0)}, a.nullable};
  }
  Frag Star(Frag a, bool greedy) {
    if (a.nullable) return Quest(Plus(std::move(a), greedy), greedy);
    const uint32_t s = greedy ? Emit(Opcode::kSplit, a.begin, 0) : Emit(Opcode::kSplit, 0, a.begin);
    Patch(a.holes, s);
    return {s, {s * 2 + (greedy ? 1 : 0)}, true};
  }
  Frag Bytes(const ByteSet& set) {
    const uint32_t i = Emit(Opcode::kBytes, 0, Set(set));
    return {i, {i * 2}, false};
  }
  Frag EmptyWidth(uint32_t flag) {
    const uint32_t i = Emit(Opcode::kEmpty, 0, flag);
    return {i, {i * 2}, true};
  }

  [[gnu::noinline]] Frag Class(const std::vector<RuneRange>& ranges);
  void AddUtf8(uint32_t lo, uint32_t hi);
  void AddSequence(const ByteRange* bytes, int n);
  void CompileFrom(size_t depth);
  uint32_t CompileNode(const std::vector<std::tuple<uint8_t, uint8_t, uint32_t>>& trans);
  Frag Node(int index);
  [[gnu::noinline]] Frag AnyByte();
  [[gnu::noinline]] Frag CaptureNode(const internal::Node& n);
  [[gnu::noinline]] Frag LoopNode(const internal::Node& n);
  [[gnu::noinline]] Frag RepeatNode(const internal::Node& n);
  [[gnu::noinline]] Frag ConcatNode(const internal::Node& n);
  [[gnu::noinline]] Frag AlternateNode(const internal::Node& n);

  const Ast* ast_ = nullptr;
  Prog prog_;
  size_t limit_ = static_cast<size_t>(kMaxProgramSize);
  bool too_large_ = false;
  std::unordered_map<ByteSet, uint32_t, ByteSetHash> sets_;

  // The class being compiled, as an automaton over its UTF-8 sequences, which arrive in sorted
  // order: the path of the last sequence stays open on a stack so that the next one can share its
  // prefix, and closed nodes are shared by content, so equal tails are emitted once.
  struct PendingNode {
    std::vector<std::tuple<uint8_t, uint8_t, uint32_t>> trans;  // byte range and target
    bool has_last = false;
    ByteRange last{};
  };
  std::vector<PendingNode> open_;
  // Classes compiled already, by their ranges: where their instructions begin and end and the
  // fragment they made. Case-insensitive expressions repeat a few such classes many times (s and
  // k fold to runes beyond ASCII), and a copy of the instructions costs far less than the build.
  struct CompiledClass {
    std::vector<RuneRange> ranges;
    uint32_t first = 0, end = 0;
    Frag frag;
  };
  std::vector<CompiledClass> classes_;
  [[gnu::noinline]] Frag CopyClass(const CompiledClass& c);
  std::map<std::vector<std::tuple<uint8_t, uint8_t, uint32_t>>, uint32_t> closed_;
  std::vector<uint32_t> class_holes_;
};

void SetRange(ByteSet& set, uint8_t lo, uint8_t hi) {
  for (int b = lo; b <= hi; ++b) set[static_cast<size_t>(b) >> 5] |= 1u << (b & 31);
}

int EncodeRune(uint32_t r, uint8_t* out) {
  if (r < 0x80) {
    out[0] = static_cast<uint8_t>(r);
    return 1;
  }
  if (r < 0x800) {
    out[0] = static_cast<uint8_t>(0xC0 | (r >> 6));
    out[1] = static_cast<uint8_t>(0x80 | (r & 0x3F));
    return 2;
  }
  if (r < 0x10000) {
    out[0] = static_cast<uint8_t>(0xE0 | (r >> 12));
    out[1] = static_cast<uint8_t>(0x80 | ((r >> 6) & 0x3F));
    out[2] = static_cast<uint8_t>(0x80 | (r & 0x3F));
    return 3;
  }
  out[0] = static_cast<uint8_t>(0xF0 | (r >> 18));
  out[1] = static_cast<uint8_t>(0x80 | ((r >> 12) & 0x3F));
  out[2] = static_cast<uint8_t>(0x80 | ((r >> 6) & 0x3F));
  out[3] = static_cast<uint8_t>(0x80 | (r & 0x3F));
  return 4;
}

void Compiler::AddSequence(const ByteRange* bytes, int n) {
  size_t prefix = 0;
  while (prefix + 1 < open_.size() && prefix < static_cast<size_t>(n) && open_[prefix].has_last &&
         open_[prefix].last.lo == bytes[prefix].lo && open_[prefix].last.hi == bytes[prefix].hi) {
    ++prefix;
  }
  CompileFrom(prefix);
  for (size_t j = prefix; j < static_cast<size_t>(n); ++j) {
    open_[j].has_last = true;
    open_[j].last = bytes[j];
    if (j + 1 < static_cast<size_t>(n)) open_.emplace_back();
  }
}

// Closes the open nodes below depth, deepest first, each becoming the target of its parent's
// pending transition.
void Compiler::CompileFrom(size_t depth) {
  uint32_t next = kEnd;
  while (open_.size() > depth + 1) {
    PendingNode node = std::move(open_.back());
    open_.pop_back();
    if (node.has_last) node.trans.emplace_back(node.last.lo, node.last.hi, next);
    next = CompileNode(node.trans);
  }
  PendingNode& top = open_[depth];
  if (top.has_last) {
    top.trans.emplace_back(top.last.lo, top.last.hi, next);
    top.has_last = false;
  }
}

// One byte instruction for each distinct target, joined by splits; the first bytes of a rune
// never overlap, so the order of the alternatives does not matter.
uint32_t Compiler::CompileNode(const std::vector<std::tuple<uint8_t, uint8_t, uint32_t>>& trans) {
  if (auto it = closed_.find(trans); it != closed_.end()) return it->second;
  std::map<uint32_t, ByteSet> by_target;
  for (const auto& [lo, hi, target] : trans) SetRange(by_target[target], lo, hi);
  uint32_t entry = 0;
  bool first = true;
  for (const auto& [target, set] : by_target) {
    const uint32_t inst = Emit(Opcode::kBytes, target == kEnd ? 0 : target, Set(set));
    if (target == kEnd) class_holes_.push_back(inst * 2);
    entry = first ? inst : Emit(Opcode::kSplit, inst, entry);
    first = false;
  }
  closed_.emplace(trans, entry);
  return entry;
}

// Splits lo..hi until each piece encodes as byte sequences of one length whose every byte
// ranges independently.
void Compiler::AddUtf8(uint32_t lo, uint32_t hi) {
  if (lo > hi) return;
  if (lo == 0x80 && hi == kMaxRune) {
    // Every rune from U+0080 on: lead bytes with the right number of continuation bytes. Not
    // checking for overlong forms and surrogates keeps the common [^x] and . small.
    static constexpr ByteRange k2[] = {{0xC2, 0xDF}, {0x80, 0xBF}};
    static constexpr ByteRange k3[] = {{0xE0, 0xEF}, {0x80, 0xBF}, {0x80, 0xBF}};
    static constexpr ByteRange k4[] = {{0xF0, 0xF4}, {0x80, 0xBF}, {0x80, 0xBF}, {0x80, 0xBF}};
    AddSequence(k2, 2);
    AddSequence(k3, 3);
    AddSequence(k4, 4);
    return;
  }
  for (uint32_t max : {0x7Fu, 0x7FFu, 0xFFFFu}) {
    if (lo <= max && max < hi) {
      AddUtf8(lo, max);
      AddUtf8(max + 1, hi);
      return;
    }
  }
  if (hi < 0x80) {
    const ByteRange one{static_cast<uint8_t>(lo), static_cast<uint8_t>(hi)};
    AddSequence(&one, 1);
    return;
  }
  for (int i = 1; i < 4; ++i) {
    const uint32_t m = (1u << (6 * i)) - 1;
    if ((lo & ~m) != (hi & ~m)) {
      if ((lo & m) != 0) {
        AddUtf8(lo, lo | m);
        AddUtf8((lo | m) + 1, hi);
        return;
      }
      if ((hi & m) != m) {
        AddUtf8(lo, (hi & ~m) - 1);
        AddUtf8(hi & ~m, hi);
        return;
      }
    }
  }
  uint8_t a[4], b[4];
  const int n = EncodeRune(lo, a);
  EncodeRune(hi, b);
  ByteRange seq[4];
  for (int i = 0; i < n; ++i) seq[i] = {a[i], b[i]};
  AddSequence(seq, n);
}

Frag Compiler::Class(const std::vector<RuneRange>& ranges) {
  if (ranges.back().hi < 0x80) {
    // Single bytes only, the common case of literals: one instruction.
    ByteSet set{};
    for (const RuneRange& r : ranges) SetRange(set, static_cast<uint8_t>(r.lo), static_cast<uint8_t>(r.hi));
    return Bytes(set);
  }
  for (const CompiledClass& c : classes_) {
    if (c.ranges.size() == ranges.size() && std::equal(ranges.begin(), ranges.end(), c.ranges.begin(), [](RuneRange a, RuneRange b) {
          return a.lo == b.lo && a.hi == b.hi;
        })) {
      return CopyClass(c);
    }
  }
  const uint32_t first = static_cast<uint32_t>(prog_.insts.size());
  open_.assign(1, PendingNode{});
  closed_.clear();
  class_holes_.clear();
  for (const RuneRange& r : ranges) AddUtf8(r.lo, r.hi);
  CompileFrom(0);
  Frag out;
  out.begin = CompileNode(open_[0].trans);
  out.holes = std::move(class_holes_);
  class_holes_.clear();
  if (!too_large_) classes_.push_back({ranges, first, static_cast<uint32_t>(prog_.insts.size()), out});
  return out;
}

// The instructions of a class compiled before, moved to the end of the program: every reference
// to one of them moves with it; byte sets are shared, and holes stay holes.
Frag Compiler::CopyClass(const CompiledClass& c) {
  const uint32_t shift = static_cast<uint32_t>(prog_.insts.size()) - c.first;
  for (uint32_t i = c.first; i < c.end && !too_large_; ++i) {
    const Inst in = prog_.insts[i];
    const uint32_t out = in.op == Opcode::kBytes && in.out == 0 ? 0 : in.out + shift;
    const uint32_t arg = in.op == Opcode::kSplit ? in.arg + shift : in.arg;
    Emit(in.op, out, arg);
  }
  if (too_large_) return {};
  Frag f = c.frag;
  f.begin += shift;
  for (uint32_t& h : f.holes) h += 2 * shift;
  return f;
}

// The syntax tree is walked recursively, as deep as it nests (bounded by kMaxNesting); each
// composite case lives in a function of its own, kept out of line, so that a level of nesting
// costs the engines' small stack only the frames of the case it takes.
Frag Compiler::Node(int index) {
  const internal::Node& n = ast_->nodes[static_cast<size_t>(index)];
  if (too_large_) return {};
  switch (n.op) {
    case Op::kNoMatch: return {0, {}, false};
    case Op::kEmpty: return Empty();
    case Op::kClass: return Class(n.ranges);
    case Op::kAnyByte: return AnyByte();
    case Op::kBeginLine: return EmptyWidth(kBeginLineFlag);
    case Op::kEndLine: return EmptyWidth(kEndLineFlag);
    case Op::kBeginText: return EmptyWidth(kBeginTextFlag);
    case Op::kEndText: return EmptyWidth(kEndTextFlag);
    case Op::kWordBoundary: return EmptyWidth(kWordBoundaryFlag);
    case Op::kNoWordBoundary: return EmptyWidth(kNoWordBoundaryFlag);
    case Op::kCapture: return CaptureNode(n);
    case Op::kStar:
    case Op::kPlus:
    case Op::kQuest: return LoopNode(n);
    case Op::kRepeat: return RepeatNode(n);
    case Op::kConcat: return ConcatNode(n);
    case Op::kAlternate: return AlternateNode(n);
  }
  return {};
}

Frag Compiler::AnyByte() {
  ByteSet all;
  all.fill(UINT32_MAX);
  return Bytes(all);
}

Frag Compiler::CaptureNode(const internal::Node& n) {
  const uint32_t open = Emit(Opcode::kSave, 0, static_cast<uint32_t>(2 * n.cap));
  Frag body = Node(n.subs[0]);
  const uint32_t close = Emit(Opcode::kSave, 0, static_cast<uint32_t>(2 * n.cap + 1));
  Patch({open * 2}, body.begin);
  Frag f = Cat(std::move(body), {close, {close * 2}, true});
  return {open, std::move(f.holes), f.nullable};
}

Frag Compiler::LoopNode(const internal::Node& n) {
  Frag body = Node(n.subs[0]);
  if (n.op == Op::kStar) return Star(std::move(body), n.greedy);
  if (n.op == Op::kPlus) return Plus(std::move(body), n.greedy);
  return Quest(std::move(body), n.greedy);
}

// x{n,} is n-1 copies and x+; x{n,m} is n copies and m-n nested optional copies.
Frag Compiler::RepeatNode(const internal::Node& n) {
  if (n.max == 0) return Empty();
  if (n.max < 0 && n.min == 0) return Star(Node(n.subs[0]), n.greedy);
  Frag f;
  bool have = false;
  auto append = [&](Frag g) {
    f = have ? Cat(std::move(f), std::move(g)) : std::move(g);
    have = true;
  };
  const int copies = n.max < 0 ? n.min - 1 : n.min;
  for (int i = 0; i < copies && !too_large_; ++i) append(Node(n.subs[0]));
  if (n.max < 0) {
    append(Plus(Node(n.subs[0]), n.greedy));
  } else if (n.max > n.min) {
    Frag tail = Quest(Node(n.subs[0]), n.greedy);
    for (int i = n.min + 1; i < n.max && !too_large_; ++i) tail = Quest(Cat(Node(n.subs[0]), std::move(tail)), n.greedy);
    append(std::move(tail));
  }
  return f;
}

Frag Compiler::ConcatNode(const internal::Node& n) {
  Frag f = Node(n.subs[0]);
  for (size_t i = 1; i < n.subs.size() && !too_large_; ++i) f = Cat(std::move(f), Node(n.subs[i]));
  return f;
}

// Right to left, so that each split prefers the alternative written first.
Frag Compiler::AlternateNode(const internal::Node& n) {
  Frag f = Node(n.subs.back());
  for (size_t i = n.subs.size() - 1; i-- > 0 && !too_large_;) f = Alt(Node(n.subs[i]), std::move(f));
  return f;
}

// Bytes between two neighbouring boundaries of every set (and of the word and line-break
// classes) behave alike; each such run of bytes is one class.
void ComputeByteClasses(Prog& prog) {
  std::array<uint32_t, 8> boundary{};
  auto mark = [&](const ByteSet& set) {
    uint32_t carry = set[0] & 1;  // byte 0 starts a run whatever its neighbour
    for (size_t w = 0; w < 8; ++w) {
      const uint32_t shifted = (set[w] << 1) | carry;
      carry = set[w] >> 31;
      boundary[w] |= set[w] ^ shifted;
    }
  };
  ByteSet word{}, newline{};
  for (int b = 0; b < 256; ++b) {
    if (IsWordByte(static_cast<uint8_t>(b))) SetRange(word, static_cast<uint8_t>(b), static_cast<uint8_t>(b));
  }
  SetRange(newline, '\n', '\n');
  mark(word);
  mark(newline);
  for (const ByteSet& set : prog.sets) mark(set);
  int cls = -1;
  for (int b = 0; b < 256; ++b) {
    if (b == 0 || Contains(boundary, static_cast<uint8_t>(b))) ++cls;
    prog.byte_class[static_cast<size_t>(b)] = static_cast<uint8_t>(cls);
  }
  prog.num_classes = cls + 1;
}

sdk::expected<Prog, std::string> Compiler::Run(const Ast& ast) {
  ast_ = &ast;
  const uint32_t open = Emit(Opcode::kSave, 0, 0);
  Frag body = Node(ast.root);
  const uint32_t close = Emit(Opcode::kSave, 0, 1);
  const uint32_t match = Emit(Opcode::kMatch);
  if (too_large_) return sdk::unexpected(std::string("expression too large"));
  Patch({open * 2}, body.begin);
  Patch(body.holes, close);
  prog_.insts[close].out = match;
  prog_.start = open;
  prog_.num_slots = 2 * (ast.num_groups + 1);
  ComputeByteClasses(prog_);
  return std::move(prog_);
}

// The expressions side by side, each ending in its own match instruction whose arg is its index.
sdk::expected<Prog, std::string> Compiler::RunSet(const std::vector<Ast>& asts) {
  // Each expression within its own bound, and the splits that join them.
  limit_ = (static_cast<size_t>(kMaxProgramSize) + 1) * std::max<size_t>(asts.size(), 1);
  uint32_t start = 0;
  for (size_t i = 0; i < asts.size(); ++i) {
    ast_ = &asts[i];
    Frag body = Node(asts[i].root);
    const uint32_t match = Emit(Opcode::kMatch, 0, static_cast<uint32_t>(i));
    Patch(body.holes, match);
    start = i == 0 ? body.begin : Emit(Opcode::kSplit, body.begin, start);
  }
  if (too_large_) return sdk::unexpected(std::string("expression too large"));
  prog_.start = start;
  ComputeByteClasses(prog_);
  return std::move(prog_);
}

}  // namespace

sdk::expected<Prog, std::string> Compile(const Ast& ast) { return Compiler().Run(ast); }
sdk::expected<Prog, std::string> CompileSet(const std::vector<Ast>& asts) { return Compiler().RunSet(asts); }

uint32_t EmptyFlagsAt(std::string_view text, size_t pos) {
  uint32_t flags = 0;
  if (pos == 0) {
    flags |= kBeginTextFlag | kBeginLineFlag;
  } else if (text[pos - 1] == '\n') {
    flags |= kBeginLineFlag;
  }
  if (pos == text.size()) {
    flags |= kEndTextFlag | kEndLineFlag;
  } else if (text[pos] == '\n') {
    flags |= kEndLineFlag;
  }
  const bool before = pos > 0 && IsWordByte(static_cast<uint8_t>(text[pos - 1]));
  const bool after = pos < text.size() && IsWordByte(static_cast<uint8_t>(text[pos]));
  flags |= before != after ? kWordBoundaryFlag : kNoWordBoundaryFlag;
  return flags;
}

}  // namespace regexp::internal

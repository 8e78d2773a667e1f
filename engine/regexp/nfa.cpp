// The Pike VM: every thread advances one byte at a time in priority order, and a thread that
// reaches an instruction another thread already holds at this position is dropped, so the work
// per byte is bounded by the program's size.
#include "regexp/internal.h"

namespace regexp::internal {
namespace {

class ThreadList {
 public:
  ThreadList(size_t insts, int slots) : sparse_(insts), dense_(insts), slots_(static_cast<size_t>(slots)) {}

  bool Has(uint32_t pc) const {
    const uint32_t i = sparse_[pc];
    return i < size_ && dense_[i] == pc;
  }
  void Insert(uint32_t pc) {
    sparse_[pc] = static_cast<uint32_t>(size_);
    dense_[size_++] = pc;
  }
  void AddRunnable(uint32_t pc, const std::vector<std::ptrdiff_t>& caps) {
    runnable_.push_back(pc);
    caps_.insert(caps_.end(), caps.begin(), caps.end());
  }
  void Clear() {
    size_ = 0;
    runnable_.clear();
    caps_.clear();
  }
  size_t Runnable() const { return runnable_.size(); }
  uint32_t Pc(size_t i) const { return runnable_[i]; }
  const std::ptrdiff_t* Caps(size_t i) const { return caps_.data() + i * slots_; }

 private:
  std::vector<uint32_t> sparse_, dense_;
  size_t size_ = 0;
  size_t slots_;
  std::vector<uint32_t> runnable_;
  std::vector<std::ptrdiff_t> caps_;
};

class Nfa {
 public:
  Nfa(const Prog& prog) : prog_(prog), a_(prog.insts.size(), prog.num_slots), b_(prog.insts.size(), prog.num_slots) {}

  std::vector<Span> Search(std::string_view text);

 private:
  struct Entry {
    uint32_t pc;
    int32_t slot;  // >= 0: restore caps[slot] to value instead of following pc
    std::ptrdiff_t value;
  };

  // Follows the empty transitions from pc in priority order, recording the threads that wait
  // for a byte or have matched.
  void Add(ThreadList& list, uint32_t pc, std::vector<std::ptrdiff_t>& caps, std::ptrdiff_t pos, uint32_t flags);

  const Prog& prog_;
  ThreadList a_, b_;
  std::vector<Entry> stack_;
};

void Nfa::Add(ThreadList& list, uint32_t pc0, std::vector<std::ptrdiff_t>& caps, std::ptrdiff_t pos, uint32_t flags) {
  stack_.clear();
  stack_.push_back({pc0, -1, 0});
  while (!stack_.empty()) {
    const Entry e = stack_.back();
    stack_.pop_back();
    if (e.slot >= 0) {
      caps[static_cast<size_t>(e.slot)] = e.value;
      continue;
    }
    if (list.Has(e.pc)) continue;
    list.Insert(e.pc);
    const Inst& in = prog_.insts[e.pc];
    switch (in.op) {
      case Opcode::kFail:
        break;
      case Opcode::kNop:
        stack_.push_back({in.out, -1, 0});
        break;
      case Opcode::kSplit:
        stack_.push_back({in.arg, -1, 0});
        stack_.push_back({in.out, -1, 0});
        break;
      case Opcode::kEmpty:
        if ((in.arg & ~flags) == 0) stack_.push_back({in.out, -1, 0});
        break;
      case Opcode::kSave:
        stack_.push_back({0, static_cast<int32_t>(in.arg), caps[in.arg]});
        caps[in.arg] = pos;
        stack_.push_back({in.out, -1, 0});
        break;
      case Opcode::kBytes:
      case Opcode::kMatch:
        list.AddRunnable(e.pc, caps);
        break;
    }
  }
}

std::vector<Span> Nfa::Search(std::string_view text) {
  const size_t slots = static_cast<size_t>(prog_.num_slots);
  std::vector<std::ptrdiff_t> scratch(slots, -1), best;
  ThreadList* clist = &a_;
  ThreadList* nlist = &b_;
  bool matched = false;
  for (size_t pos = 0;; ++pos) {
    const bool at_end = pos >= text.size();
    if (!matched) {
      std::fill(scratch.begin(), scratch.end(), -1);
      Add(*clist, prog_.start, scratch, static_cast<std::ptrdiff_t>(pos), EmptyFlagsAt(text, pos));
    }
    if (clist->Runnable() == 0 && (matched || at_end)) break;
    const uint8_t c = at_end ? 0 : static_cast<uint8_t>(text[pos]);
    const uint32_t next_flags = at_end ? 0 : EmptyFlagsAt(text, pos + 1);
    for (size_t i = 0; i < clist->Runnable(); ++i) {
      const Inst& in = prog_.insts[clist->Pc(i)];
      if (in.op == Opcode::kMatch) {
        matched = true;
        best.assign(clist->Caps(i), clist->Caps(i) + slots);
        break;  // threads of lower priority lose to this match
      }
      if (!at_end && Contains(prog_.sets[in.arg], c)) {
        scratch.assign(clist->Caps(i), clist->Caps(i) + slots);
        Add(*nlist, in.out, scratch, static_cast<std::ptrdiff_t>(pos + 1), next_flags);
      }
    }
    std::swap(clist, nlist);
    nlist->Clear();
    if (at_end) break;
  }
  std::vector<Span> out;
  if (!matched) return out;
  for (size_t i = 0; i + 1 < slots; i += 2) {
    if (best[i] >= 0 && best[i + 1] >= 0) {
      out.push_back({best[i], best[i + 1]});
    } else {
      out.push_back({});
    }
  }
  return out;
}

}  // namespace

std::vector<Span> SearchNfa(const Prog& prog, std::string_view text) { return Nfa(prog).Search(text); }

}  // namespace regexp::internal

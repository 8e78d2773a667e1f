#include <algorithm>
#include <cstring>

#include "regexp/internal.h"

namespace regexp::internal {
namespace {

// What a DFA state remembers of the byte before it, for anchors and word boundaries.
enum StateFlags : uint8_t {
  kAtStart = 1,
  kPrevWord = 2,
  kPrevNewline = 4,
};

uint32_t ConditionsBefore(uint8_t state_flags, int next_byte) {
  uint32_t cond = 0;
  if (state_flags & kAtStart) cond |= kBeginTextFlag | kBeginLineFlag;
  if (state_flags & kPrevNewline) cond |= kBeginLineFlag;
  bool next_word = false;
  if (next_byte < 0) {
    cond |= kEndTextFlag | kEndLineFlag;
  } else {
    if (next_byte == '\n') cond |= kEndLineFlag;
    next_word = IsWordByte(static_cast<uint8_t>(next_byte));
  }
  cond |= ((state_flags & kPrevWord) != 0) != next_word ? kWordBoundaryFlag : kNoWordBoundaryFlag;
  return cond;
}

// What a state remembers of the byte that led to it.
uint8_t FlagsAfter(uint8_t byte) {
  return static_cast<uint8_t>((IsWordByte(byte) ? kPrevWord : 0) | (byte == '\n' ? kPrevNewline : 0));
}

}  // namespace

void Dfa::NextInsts(const std::vector<uint32_t>& closure, uint8_t byte, std::vector<uint32_t>& out) const {
  out.clear();
  for (uint32_t pc : closure) {
    const Inst& in = prog_.insts[pc];
    if (Contains(prog_.sets[in.arg], byte)) out.push_back(in.out);
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
}

Dfa::Dfa(const Prog& prog, bool set) : prog_(prog), set_(set), seen_(prog.insts.size(), 0) {}

void Dfa::Reset() {
  states_.clear();
  next_.clear();
  index_.clear();
  bytes_ = 0;
  start_ = -1;
  ++resets_;
}

int32_t Dfa::Start() {
  if (start_ < 0) start_ = Find({}, kAtStart);
  return start_;
}

bool Dfa::Explore(size_t max_bytes) {
  max_bytes = std::min(max_bytes, kDfaBudgetBytes);
  const size_t classes = static_cast<size_t>(prog_.num_classes);
  // One byte stands for its class: the bytes of a class lead every state to the same state.
  std::vector<uint8_t> sample(classes);
  for (int b = 255; b >= 0; --b) sample[prog_.byte_class[static_cast<size_t>(b)]] = static_cast<uint8_t>(b);
  // The most a state can cost (Find): its key holds at most every instruction and every match.
  const size_t most = sizeof(State) + 2 * (1 + (1 + 2 * prog_.insts.size()) * sizeof(uint32_t)) + 64 +
                      classes * sizeof(int32_t);
  const int resets = resets_;
  if (start_ < 0 && bytes_ + most > max_bytes) return false;
  Start();
  // What Step works out byte by byte, for all of a state's classes at once: the closure once
  // for each kind of next byte (another, a line feed, a word byte), and each distinct set of
  // next instructions looked up once.
  std::vector<uint8_t> kind(classes);
  for (size_t c = 0; c < classes; ++c) kind[c] = sample[c] == '\n' ? 1 : IsWordByte(sample[c]) ? 2 : 0;
  std::vector<uint32_t> closure[3], matched[3], insts;
  std::vector<std::pair<std::vector<uint32_t>, int32_t>> targets[3];
  // New states are appended, so walking the list in order visits them breadth first.
  for (size_t s = static_cast<size_t>(start_); s < states_.size(); ++s) {
    const int32_t id = static_cast<int32_t>(s);
    MatchesAtEnd(id);
    int8_t closed[3] = {-1, -1, -1};  // -1 not yet, 1 a match, 0 otherwise
    for (size_t c = 0; c < classes; ++c) {
      const size_t slot = s * classes + c;
      if (next_[slot] != kUnknown) continue;
      const uint8_t byte = sample[c];
      const int k = kind[c];
      if (closed[k] < 0) {
        closed[k] = Close(states_[s], ConditionsBefore(states_[s].flags, byte)) ? 1 : 0;
        closure[k].swap(closure_);
        matched[k].swap(matched_);
        targets[k].clear();
      }
      if (closed[k] == 1) {
        next_[slot] = kMatched;
        continue;
      }
      NextInsts(closure[k], byte, insts);
      int32_t next = -1;
      for (const auto& [known, target] : targets[k]) {
        if (known == insts) {
          next = target;
          break;
        }
      }
      if (next < 0) {
        if (bytes_ + most > max_bytes) return false;
        next = Find(insts, FlagsAfter(byte), matched[k]);
        if (resets_ != resets) return false;
        targets[k].emplace_back(insts, next);
      }
      next_[slot] = next * prog_.num_classes | (matched[k].empty() ? 0 : kHasMatches);
    }
  }
  return true;
}

int32_t Dfa::Find(const std::vector<uint32_t>& insts, uint8_t flags, const std::vector<uint32_t>& matches) {
  // The key is built in a buffer kept from call to call: most lookups find a state.
  std::string& key = key_;
  key.assign(1 + (1 + matches.size() + insts.size()) * sizeof(uint32_t), '\0');
  key[0] = static_cast<char>(flags);
  const uint32_t count = static_cast<uint32_t>(matches.size());
  std::memcpy(&key[1], &count, sizeof count);
  if (!matches.empty()) std::memcpy(&key[1 + sizeof count], matches.data(), matches.size() * sizeof(uint32_t));
  if (!insts.empty()) {
    std::memcpy(&key[1 + (1 + matches.size()) * sizeof(uint32_t)], insts.data(), insts.size() * sizeof(uint32_t));
  }
  if (auto it = index_.find(key); it != index_.end()) return it->second;
  const size_t cost = sizeof(State) + 2 * key.size() + 64 + static_cast<size_t>(prog_.num_classes) * sizeof(int32_t);
  if (bytes_ + cost > kDfaBudgetBytes && !states_.empty()) Reset();
  const int32_t id = static_cast<int32_t>(states_.size());
  states_.push_back({insts, flags, -1, matches, {}});
  next_.resize(next_.size() + static_cast<size_t>(prog_.num_classes), kUnknown);
  index_.emplace(key, id);
  bytes_ += cost;
  return id;
}

bool Dfa::Close(const State& s, uint32_t cond) {
  if (++generation_ == 0) {
    std::fill(seen_.begin(), seen_.end(), 0);
    generation_ = 1;
  }
  closure_.clear();
  matched_.clear();
  stack_.assign(s.insts.begin(), s.insts.end());
  // Unanchored search: a match may begin at every position.
  stack_.push_back(prog_.start);
  while (!stack_.empty()) {
    const uint32_t pc = stack_.back();
    stack_.pop_back();
    if (seen_[pc] == generation_) continue;
    seen_[pc] = generation_;
    const Inst& in = prog_.insts[pc];
    switch (in.op) {
      case Opcode::kFail:
        break;
      case Opcode::kNop:
      case Opcode::kSave:
        stack_.push_back(in.out);
        break;
      case Opcode::kSplit:
        stack_.push_back(in.out);
        stack_.push_back(in.arg);
        break;
      case Opcode::kEmpty:
        if ((in.arg & ~cond) == 0) stack_.push_back(in.out);
        break;
      case Opcode::kBytes:
        closure_.push_back(pc);
        break;
      case Opcode::kMatch:
        if (!set_) return true;
        matched_.push_back(in.arg);
        break;
    }
  }
  std::sort(matched_.begin(), matched_.end());
  return false;
}

int32_t Dfa::Step(int32_t state, uint8_t byte) {
  const uint8_t flags = states_[static_cast<size_t>(state)].flags;
  const size_t slot = static_cast<size_t>(state) * static_cast<size_t>(prog_.num_classes) + prog_.byte_class[byte];
  if (Close(states_[static_cast<size_t>(state)], ConditionsBefore(flags, byte))) {
    next_[slot] = kMatched;
    return kMatched;
  }
  NextInsts(closure_, byte, next_insts_);
  const int resets = resets_;
  const bool has_matches = !matched_.empty();
  const int32_t next = Find(next_insts_, FlagsAfter(byte), matched_);
  // The table holds where the next state's row begins, which saves the loop a multiplication.
  if (resets == resets_) next_[slot] = next * prog_.num_classes | (has_matches ? kHasMatches : 0);
  return next;
}

bool Dfa::MatchesAtEnd(int32_t state) {
  State& s = states_[static_cast<size_t>(state)];
  if (s.end_match < 0) {
    s.end_match = Close(s, ConditionsBefore(s.flags, -1)) ? 1 : 0;
    s.end_matches = matched_;
  }
  return s.end_match == 1;
}

void Dfa::MatchSet(std::string_view text, std::vector<bool>& matched) {
  size_t remaining = static_cast<size_t>(std::count(matched.begin(), matched.end(), false));
  auto note = [&](const std::vector<uint32_t>& found) {
    for (uint32_t i : found) {
      if (!matched[i]) {
        matched[i] = true;
        --remaining;
      }
    }
  };
  int32_t s = Start();
  const size_t classes = static_cast<size_t>(prog_.num_classes);
  const uint8_t* byte_class = prog_.byte_class.data();
  const int32_t* table = next_.data();
  const int32_t* row = table + static_cast<size_t>(s) * classes;
  const uint8_t* p = reinterpret_cast<const uint8_t*>(text.data());
  const uint8_t* end = p + text.size();
  for (; p != end && remaining > 0; ++p) {
    const int32_t t = row[byte_class[*p]];
    if (t >= 0 && !(t & kHasMatches)) {
      row = table + t;
      continue;
    }
    int32_t id;
    if (t >= 0) {
      id = static_cast<int32_t>(static_cast<size_t>(t & ~kHasMatches) / classes);
    } else {
      id = Step(static_cast<int32_t>(static_cast<size_t>(row - table) / classes), *p);
      table = next_.data();
    }
    note(states_[static_cast<size_t>(id)].matches);
    row = table + static_cast<size_t>(id) * classes;
  }
  if (remaining == 0) return;
  const int32_t last = static_cast<int32_t>(static_cast<size_t>(row - table) / classes);
  MatchesAtEnd(last);
  note(states_[static_cast<size_t>(last)].end_matches);
}

bool Dfa::Match(std::string_view text) {
  int32_t s = Start();
  const size_t classes = static_cast<size_t>(prog_.num_classes);
  const uint8_t* byte_class = prog_.byte_class.data();
  const int32_t* table = next_.data();
  const uint8_t* p = reinterpret_cast<const uint8_t*>(text.data());
  const uint8_t* end = p + text.size();
  // The loop that runs for every byte: kept to a few loads, with the table reloaded only after a
  // new state may have moved it.
  const int32_t* row = table + static_cast<size_t>(s) * classes;
  for (; p != end; ++p) {
    const int32_t t = row[byte_class[*p]];
    if (t >= 0) {
      row = table + t;
      continue;
    }
    if (t == kMatched) return true;
    s = static_cast<int32_t>(static_cast<size_t>(row - table) / classes);
    const int32_t id = Step(s, *p);
    if (id == kMatched) return true;
    table = next_.data();
    row = table + static_cast<size_t>(id) * classes;
  }
  return MatchesAtEnd(static_cast<int32_t>(static_cast<size_t>(row - table) / classes));
}

}  // namespace regexp::internal

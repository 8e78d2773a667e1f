// Writes engine/regexp/unicode_tables.cpp from the host's ICU: the general categories, the
// scripts and the simple case-folding orbits that \p{...} and (?i) need. The engines cannot link
// ICU, so the tables travel as data; unicode_test.cpp compares them with ICU again.
#include <unicode/uchar.h>
#include <unicode/uscript.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace {

using Ranges = std::vector<std::pair<uint32_t, uint32_t>>;

constexpr uint32_t kMaxRune = 0x10FFFF;

void Add(Ranges& r, uint32_t c) {
  if (!r.empty() && r.back().second + 1 == c) {
    r.back().second = c;
  } else {
    r.emplace_back(c, c);
  }
}

const char* CategoryName(int8_t t) {
  switch (t) {
    case U_UPPERCASE_LETTER: return "Lu";
    case U_LOWERCASE_LETTER: return "Ll";
    case U_TITLECASE_LETTER: return "Lt";
    case U_MODIFIER_LETTER: return "Lm";
    case U_OTHER_LETTER: return "Lo";
    case U_NON_SPACING_MARK: return "Mn";
    case U_ENCLOSING_MARK: return "Me";
    case U_COMBINING_SPACING_MARK: return "Mc";
    case U_DECIMAL_DIGIT_NUMBER: return "Nd";
    case U_LETTER_NUMBER: return "Nl";
    case U_OTHER_NUMBER: return "No";
    case U_SPACE_SEPARATOR: return "Zs";
    case U_LINE_SEPARATOR: return "Zl";
    case U_PARAGRAPH_SEPARATOR: return "Zp";
    case U_CONTROL_CHAR: return "Cc";
    case U_FORMAT_CHAR: return "Cf";
    case U_PRIVATE_USE_CHAR: return "Co";
    case U_SURROGATE: return "Cs";
    case U_DASH_PUNCTUATION: return "Pd";
    case U_START_PUNCTUATION: return "Ps";
    case U_END_PUNCTUATION: return "Pe";
    case U_CONNECTOR_PUNCTUATION: return "Pc";
    case U_OTHER_PUNCTUATION: return "Po";
    case U_MATH_SYMBOL: return "Sm";
    case U_CURRENCY_SYMBOL: return "Sc";
    case U_MODIFIER_SYMBOL: return "Sk";
    case U_OTHER_SYMBOL: return "So";
    case U_INITIAL_PUNCTUATION: return "Pi";
    case U_FINAL_PUNCTUATION: return "Pf";
    default: return nullptr;  // unassigned
  }
}

void WriteGroups(const char* array, const std::map<std::string, Ranges>& groups) {
  int index = 0;
  std::vector<std::pair<size_t, size_t>> sizes;
  for (const auto& [name, ranges] : groups) {
    size_t n16 = 0, n32 = 0;
    for (const auto& [lo, hi] : ranges) (hi <= 0xFFFF ? n16 : n32)++;
    if (n16 > 0) {
      std::printf("constexpr Range16 k%s%d_16[] = {", array, index);
      int n = 0;
      for (const auto& [lo, hi] : ranges) {
        if (hi <= 0xFFFF) std::printf("%s{0x%X, 0x%X},", n++ % 6 == 0 ? "\n    " : " ", lo, hi);
      }
      std::printf("\n};\n");
    }
    if (n32 > 0) {
      std::printf("constexpr Range k%s%d_32[] = {", array, index);
      int n = 0;
      for (const auto& [lo, hi] : ranges) {
        if (hi > 0xFFFF) std::printf("%s{0x%X, 0x%X},", n++ % 6 == 0 ? "\n    " : " ", lo, hi);
      }
      std::printf("\n};\n");
    }
    sizes.emplace_back(n16, n32);
    ++index;
  }
  std::printf("\n}  // namespace\n\nconst Group k%s[] = {\n", array);
  index = 0;
  for (const auto& [name, ranges] : groups) {
    const auto [n16, n32] = sizes[index];
    std::printf("    {\"%s\", ", name.c_str());
    if (n16) std::printf("k%s%d_16, %zu, ", array, index, n16); else std::printf("nullptr, 0, ");
    if (n32) std::printf("k%s%d_32, %zu},\n", array, index, n32); else std::printf("nullptr, 0},\n");
    ++index;
  }
  std::printf("};\nconst int kNum%s = %zu;\n\nnamespace {\n\n", array, groups.size());
}

}  // namespace

int main() {
  std::map<std::string, Ranges> categories, scripts;
  std::map<uint32_t, std::vector<uint32_t>> orbits;
  for (uint32_t c = 0; c <= kMaxRune; ++c) {
    if (const char* name = CategoryName(u_charType(static_cast<UChar32>(c)))) {
      Add(categories[name], c);
      Add(categories[std::string(1, name[0])], c);
    }
    UErrorCode err = U_ZERO_ERROR;
    const UScriptCode script = uscript_getScript(static_cast<UChar32>(c), &err);
    if (U_SUCCESS(err) && script != USCRIPT_UNKNOWN) Add(scripts[uscript_getName(script)], c);
    orbits[static_cast<uint32_t>(u_foldCase(static_cast<UChar32>(c), U_FOLD_CASE_DEFAULT))].push_back(c);
  }
  // Each rune of an orbit of two or more points to the next larger one, the largest to the
  // smallest: a fold entry says how to step, as a delta or as alternating pairs.
  std::map<uint32_t, uint32_t> next;
  for (const auto& [key, members] : orbits) {
    if (members.size() < 2) continue;
    for (size_t i = 0; i < members.size(); ++i) next[members[i]] = members[(i + 1) % members.size()];
  }
  struct Fold {
    uint32_t lo, hi;
    int32_t delta;
  };
  constexpr int32_t kEvenOdd = 1 << 30, kOddEven = (1 << 30) + 1;
  std::vector<Fold> folds;
  for (const auto& [c, to] : next) {
    const int32_t delta = static_cast<int32_t>(to) - static_cast<int32_t>(c);
    if (!folds.empty() && folds.back().hi + 1 == c) {
      Fold& f = folds.back();
      const bool even = c % 2 == 0;
      if (f.delta == delta && f.lo != f.hi) {
        f.hi = c;
        continue;
      }
      // Two neighbours that map onto each other start a run of pairs.
      if (f.lo == f.hi && f.delta == 1 && delta == -1) {
        f.delta = f.lo % 2 == 0 ? kEvenOdd : kOddEven;
        f.hi = c;
        continue;
      }
      if ((f.delta == kEvenOdd && ((even && delta == 1) || (!even && delta == -1))) ||
          (f.delta == kOddEven && ((!even && delta == 1) || (even && delta == -1)))) {
        f.hi = c;
        continue;
      }
      if (f.lo == f.hi && f.delta == delta) {
        f.hi = c;
        continue;
      }
    }
    folds.push_back({c, c, delta});
  }

  std::printf(
      "// Generated by gen/unicode_tables_gen.cpp from ICU %s (Unicode %s); do not edit.\n"
      "#include \"regexp/unicode_tables.h\"\n\nnamespace regexp::unicode {\nnamespace {\n\n",
      U_ICU_VERSION, U_UNICODE_VERSION);
  categories["Any"] = {{0, kMaxRune}};
  WriteGroups("Categories", categories);
  WriteGroups("Scripts", scripts);
  std::printf("}  // namespace\n\nconst Fold kFolds[] = {");
  int n = 0;
  for (const Fold& f : folds) {
    const char* delta = f.delta == kEvenOdd ? "kEvenOdd" : f.delta == kOddEven ? "kOddEven" : nullptr;
    if (delta) {
      std::printf("%s{0x%X, 0x%X, %s},", n++ % 4 == 0 ? "\n    " : " ", f.lo, f.hi, delta);
    } else {
      std::printf("%s{0x%X, 0x%X, %d},", n++ % 4 == 0 ? "\n    " : " ", f.lo, f.hi, f.delta);
    }
  }
  std::printf("\n};\nconst int kNumFolds = %zu;\n\n}  // namespace regexp::unicode\n", folds.size());
  return 0;
}

// The catalogue of kinds and the committed table layout, read with a parser
// of their own, and the BridgeTable of the loaded library against them.
#include <dlfcn.h>
#include <stdio.h>
#include <string.h>

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "kzo/interface_numbers.h"
#include "kzo/record_words.h"
#include "runtime/thread_context.h"
#include "testhost/loader.h"

namespace {

struct Kind {
  std::string code, result;
  std::vector<std::string> args;   // expanded, "cb:SIG" kept whole
  std::string extra;               // "", "+wrap(r0)", "+wrap(r0,r1)", "+guard"
  int slots = 0;
  // Counts 32-bit argument words as the guest passes them: the hidden sret pointer takes one, an
  // i64 two and anything else one. So sret(env,i32) has 3.
  int words() const {
    int n = result == "sret";
    for (const auto& a : args) n += a == "i64" ? 2 : 1;
    return n;
  }
};

// Splits a code into result, arguments and suffix. For the guarded kind it gives the result i32,
// four i32 arguments and the suffix +guard.
Kind parse(const std::string& code, int slots) {
  Kind k;
  k.code = code;
  k.slots = slots;
  size_t open = code.find('('), close = code.find(')');
  k.result = code.substr(0, open);
  // Steps over the closing bracket and the space after it; a code that ends at the bracket has no
  // suffix.
  k.extra = close + 1 < code.size() ? code.substr(close + 2) : "";
  std::stringstream body(code.substr(open + 1, close - open - 1));
  std::string tok;
  // An empty argument list yields no token, so such a kind has no arguments.
  while (std::getline(body, tok, ',')) {
    int n = 1;
    size_t times = tok.find("\xc3\x97");   // the multiplication sign
    if (times != std::string::npos) {
      // The sign takes two bytes in UTF-8, so the count starts two past its position.
      n = std::stoi(tok.substr(times + 2));
      tok = tok.substr(0, times);
    }
    for (int i = 0; i < n; ++i) k.args.push_back(tok);
  }
  return k;
}

struct Catalogue {
  std::vector<Kind> kinds;
  // A vector rather than a set, so that a signature listed twice can still be detected.
  std::vector<std::string> sigs;
  std::map<std::string, int> index;
};

const Catalogue& catalogue() {
  static const Catalogue c = [] {
    Catalogue c;
    // If the file cannot be opened the catalogue stays empty, and the count of 404 kinds then
    // fails.
    std::ifstream in(KZO_BRIDGE_KINDS_TSV);
    std::string line;
    while (std::getline(in, line)) {
      if (line.empty() || line[0] == '#') continue;
      std::vector<std::string> f;
      std::stringstream s(line);
      std::string x;
      while (std::getline(s, x, '\t')) f.push_back(x);
      if (f[0] == "kind") {
        // The size before the push is the position this kind is about to take.
        c.index[f[1]] = static_cast<int>(c.kinds.size());
        c.kinds.push_back(parse(f[1], std::stoi(f[2])));
      } else if (f[0] == "sig") {
        c.sigs.push_back(f[1]);
      } else {
        ADD_FAILURE() << "unknown line " << line;
      }
    }
    return c;
  }();
  return c;
}

// Slot -> kind index, -1 for "-".
const std::vector<int>& table() {
  static const std::vector<int> t = [] {
    std::vector<int> t;
    std::ifstream in(KZO_BRIDGE_TABLE_TSV);
    std::string line;
    while (std::getline(in, line)) {
      if (!line.empty() && line[0] == '#') continue;
      size_t tab = line.find('\t');
      EXPECT_NE(tab, std::string::npos) << line;
      // The index must equal the number of slots read so far, so a gap, a repeat or a swapped line
      // is reported where it occurs.
      EXPECT_EQ(std::to_string(t.size()), line.substr(0, tab)) << "index column";
      std::string code = line.substr(tab + 1);
      // The table writes the repeat sign as a plain x and the catalogue as the multiplication
      // sign. Only an x followed by a digit is converted, so i32x4 matches the catalogue's
      // spelling and any other x stays.
      for (size_t x = 0; (x = code.find('x', x)) != std::string::npos;)
        if (x + 1 < code.size() && isdigit(static_cast<unsigned char>(code[x + 1]))) code.replace(x, 1, "\xc3\x97"); else ++x;
      auto it = catalogue().index.find(code);
      EXPECT_TRUE(code == "-" || it != catalogue().index.end()) << "unknown kind " << code;
      // An unknown kind is reported above and then stored as -1, so that later slots keep their
      // positions.
      t.push_back(code == "-" || it == catalogue().index.end() ? -1 : it->second);
    }
    return t;
  }();
  return t;
}

TEST(BridgeCatalogue, TotalsByResultAndByArgumentWords) {
  const auto& c = catalogue();
  ASSERT_EQ(c.kinds.size(), 404u);
  // Each pair holds the number of kinds and then the number of slots.
  std::map<std::string, std::pair<int, int>> by_result;
  std::map<int, std::pair<int, int>> by_words;
  int slots = 0;
  for (const Kind& k : c.kinds) {
    slots += k.slots;
    by_result[k.result].first++, by_result[k.result].second += k.slots;
    by_words[k.words()].first++, by_words[k.words()].second += k.slots;
  }
  EXPECT_EQ(slots, 14144);
  std::map<std::string, std::pair<int, int>> want_result = {
      {"i32", {144, 6679}}, {"v", {128, 4963}}, {"sret", {41, 901}}, {"u8", {28, 726}},
      {"i8", {22, 389}},    {"f64", {16, 187}}, {"f32", {7, 143}},   {"i64", {13, 130}},
      {"u16", {3, 24}},     {"i16", {2, 2}}};
  EXPECT_EQ(by_result, want_result);
  std::map<int, std::pair<int, int>> want_words = {
      {0, {6, 567}},   {1, {24, 3910}}, {2, {40, 4128}}, {3, {51, 2472}}, {4, {47, 1430}}, {5, {54, 829}},
      {6, {54, 346}},  {7, {33, 211}},  {8, {27, 111}},  {9, {25, 62}},   {10, {20, 37}},  {11, {7, 18}},
      {12, {7, 9}},    {13, {4, 5}},    {14, {3, 5}},    {15, {2, 4}}};
  EXPECT_EQ(by_words, want_words);
}

TEST(BridgeCatalogue, CallbackEnvironmentAndWrappingKinds) {
  const auto& c = catalogue();
  int cb_kinds = 0, cb_slots = 0, cb_args = 0, env_kinds = 0, env_slots = 0, wrap_slots = 0, guards = 0;
  std::set<std::string> used;
  for (const Kind& k : c.kinds) {
    int n = 0;
    bool env = false;
    for (const auto& a : k.args) {
      // Counts arguments, not kinds: a kind with two callbacks adds 2 to cb_args but 1 to
      // cb_kinds.
      if (a.rfind("cb:", 0) == 0) ++n, used.insert(a.substr(3));
      env |= a == "env";
    }
    cb_kinds += n > 0, cb_slots += n > 0 ? k.slots : 0, cb_args += n;
    env_kinds += env, env_slots += env ? k.slots : 0;
    if (k.extra.rfind("+wrap", 0) == 0) wrap_slots += k.slots;
    guards += k.extra == "+guard";
  }
  EXPECT_EQ(cb_kinds, 112);
  EXPECT_EQ(cb_slots, 171);
  EXPECT_EQ(cb_args, 135);
  EXPECT_EQ(env_kinds, 38);
  EXPECT_EQ(env_slots, 421);
  EXPECT_EQ(wrap_slots, 16);
  EXPECT_EQ(guards, 1);
  // 60 strings: the 59 of callback arguments and "LLII" of in-place wrapping.
  std::set<std::string> listed(c.sigs.begin(), c.sigs.end());
  EXPECT_EQ(c.sigs.size(), 60u);
  // Equal sizes for the vector and the set mean that no signature is listed twice.
  EXPECT_EQ(listed.size(), 60u);
  EXPECT_EQ(used.size(), 59u);
  for (const auto& s : used) EXPECT_TRUE(listed.count(s)) << s;
  listed.erase("LLII");
  // Equality works both ways: each used signature is listed, and no listed one apart from LLII
  // goes without an argument that uses it.
  EXPECT_EQ(listed, used);
}

TEST(BridgeTableLayout, SlotCountsAndZeroRuns) {
  const auto& t = table();
  const auto& c = catalogue();
  ASSERT_EQ(t.size(), 14283u);  // the host's count, restated here on purpose
  ASSERT_EQ(t.size(), size_t{KZO_NATIVE_FUNCTION_COUNT});
  std::vector<int> count(c.kinds.size());
  int zero_below = 0, zero_above = 0;
  std::vector<int> runs;
  for (size_t i = 0; i < t.size(); ++i) {
    if (t[i] >= 0) {
      count[t[i]]++;
      continue;
    }
    (i < 9457 ? zero_below : zero_above)++;
    // A run starts at slot 0 or just after a used slot. The test for 0 comes first so that t[i -
    // 1] is not read before the start.
    if (i == 0 || t[i - 1] >= 0) runs.push_back(0);
    runs.back()++;
  }
  for (size_t k = 0; k < c.kinds.size(); ++k) EXPECT_EQ(count[k], c.kinds[k].slots) << c.kinds[k].code;
  // The 26 and 113 zero slots add up to 139, which with the 14144 used ones gives the 14283 slots
  // of the table.
  EXPECT_EQ(zero_below, 26);
  EXPECT_EQ(zero_above, 113);
  EXPECT_EQ(runs.size(), 105u);
  for (int r : runs) EXPECT_TRUE(r >= 1 && r <= 6) << r;
  EXPECT_EQ(c.kinds[t[0]].code, "v(i32)");
  EXPECT_EQ(c.kinds[t[1]].code, "i32(i32)");
  EXPECT_GE(t[14282], 0);
}

TEST(BridgeTableLayout, NeighboursShareTraitsAsAHostOrdersItsFunctions) {
  const auto& t = table();
  const auto& c = catalogue();
  int first_sret = -1, last_sret = -1;
  int pairs = 0, same = 0;
  std::map<std::string, int> per_result;
  int used = 0;
  for (size_t i = 0; i < t.size(); ++i) {
    if (t[i] < 0) continue;
    const Kind& k = c.kinds[t[i]];
    ++used, ++per_result[k.result];
    if (k.result == "sret") {
      if (first_sret < 0) first_sret = static_cast<int>(i);
      last_sret = static_cast<int>(i);
    }
    // Only two used slots side by side form a pair; a zero slot between them breaks the adjacency.
    if (i + 1 < t.size() && t[i + 1] >= 0) ++pairs, same += c.kinds[t[i + 1]].result == k.result;
  }
  EXPECT_GE(first_sret, 884);
  EXPECT_LE(last_sret, 11574);
  // Neighbours share their result kind far more often than in a shuffled
  // table, where the chance would be the sum of the squared shares.
  double shuffled = 0;
  // With the catalogue's totals, i32 contributes about 0.223 and v about 0.123. All results
  // together give about 0.354, under the 0.4 limit below.
  for (const auto& [r, n] : per_result) shuffled += (double(n) / used) * (double(n) / used);
  double observed = double(same) / pairs;
  EXPECT_LT(shuffled, 0.4);
  EXPECT_GT(observed, 0.8) << "shuffled would give " << shuffled;
}

using kzo::testhost::library;

TEST(BridgeTableInLibrary, MatchesTheCommittedLayout) {
  const auto& lib = library();
  const auto* bt = reinterpret_cast<const uint32_t*>(static_cast<uintptr_t>(lib.word(kzo::word_BridgeTable)));
  const auto& t = table();
  const auto& c = catalogue();
  // One past the image, computed from the size the library itself reports.
  uintptr_t end = lib.base + lib.entry<uint32_t (*)()>(kzo::word_image_size)();
  std::map<int, uint32_t> routine;
  std::set<uint32_t> distinct;
  for (size_t i = 0; i < t.size(); ++i) {
    if (t[i] < 0) {
      EXPECT_EQ(bt[i], 0u) << "slot " << i;
      continue;
    }
    // An absolute address inside the loaded library, the same for every
    // slot of a kind.
    ASSERT_GE(bt[i], lib.base) << "slot " << i;
    ASSERT_LT(bt[i], end) << "slot " << i;
    // emplace leaves an existing entry alone, so the first slot of a kind fixes the address and
    // later slots are compared with it.
    auto [it, fresh] = routine.emplace(t[i], bt[i]);
    if (!fresh) EXPECT_EQ(it->second, bt[i]) << "slot " << i << " " << c.kinds[t[i]].code;
    distinct.insert(bt[i]);
  }
  // Together with the check per kind this makes the relation one to one: no two kinds share a
  // routine.
  EXPECT_EQ(distinct.size(), 404u);

  // Routines follow the first index naming them; the guarded bridge and the
  // "VLcerr" bridge come after all others, in that order.
  int guarded = c.index.at("i32(i32\xc3\x97" "4) +guard"), vlcerr = c.index.at("v(cb:VLcerr)");
  std::vector<int> order;
  std::set<int> seen;
  // insert reports true only for the first slot of a kind, so order lists the kinds by first
  // appearance, without the two that are placed last.
  for (int k : t)
    if (k >= 0 && seen.insert(k).second && k != guarded && k != vlcerr) order.push_back(k);
  for (size_t i = 1; i < order.size(); ++i)
    EXPECT_LT(routine[order[i - 1]], routine[order[i]]) << c.kinds[order[i]].code;
  EXPECT_LT(routine[order.back()], routine[guarded]);
  EXPECT_LT(routine[guarded], routine[vlcerr]);
}

TEST(BridgeTableInLibrary, LivesInWritableDataAndIsNotExported) {
  const auto& lib = library();
  uintptr_t at = lib.word(kzo::word_BridgeTable);
  FILE* maps = fopen("/proc/self/maps", "r");
  ASSERT_NE(maps, nullptr);
  char line[512];
  bool found = false;
  while (fgets(line, sizeof line, maps)) {
    unsigned long lo, hi;
    char perms[8];
    if (sscanf(line, "%lx-%lx %7s", &lo, &hi, perms) != 3) continue;
    // The whole table, 14283 words or 57132 bytes, must fit in a single mapping, so that the
    // permissions checked below hold for each slot.
    if (at >= lo && at + KZO_NATIVE_FUNCTION_COUNT * 4 <= hi) {
      found = true;
      EXPECT_EQ(perms[0], 'r');
      EXPECT_EQ(perms[1], 'w');
      EXPECT_NE(perms[2], 'x');
    }
  }
  fclose(maps);
  EXPECT_TRUE(found) << "the table is not inside one mapping";
  // The dynamic lookup must fail while the internal symbol lookup finds the same address as the
  // record word: the name exists but is not exported.
  EXPECT_EQ(dlsym(lib.handle, "BridgeTable"), nullptr);
  EXPECT_EQ(kzo::testhost::internal_symbol("BridgeTable"), at);
}

}  // namespace

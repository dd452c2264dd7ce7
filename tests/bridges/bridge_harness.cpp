/*
 * Runs one bridge of the library's table on prepared guest registers and stack, and compares what
 * the native function received and what the bridge left behind with recorded ARM frames. The
 * frames and the slot-to-kind table are read from text files on first use and then kept; broken
 * data aborts the process. check_call fills a thread record from a frame, works out the expected
 * arguments and host calls, installs the native in the slot, calls the bridge and returns the
 * first mismatch as text. Received values are per thread, but the list of guest callbacks is
 * process-wide, so calls of kinds with in-place wrapping must not overlap.
 */
#include "tests/bridges/bridge_harness.h"

#include <string.h>
#include <sys/mman.h>

#include <fstream>
#include <map>
#include <sstream>

#include "kzo/record_words.h"
#include "testhost/host.h"
#include "testhost/loader.h"

namespace kzo::bridge_oracle {

// One instance per thread; check_call resets it in place before a call, so a reference stays valid
// but its contents do not outlast the next check.
Received& received() {
  static thread_local Received r;
  return r;
}

namespace {

using testhost::ThreadRecordFixture;

// For unusable test data or a failed mapping. A bridge that misbehaves is reported through the
// string check_call returns instead.
[[noreturn]] void die(const std::string& what) {
  fprintf(stderr, "bridge tests: %s\n", what.c_str());
  abort();
}

// A K line opens a kind, and the F, A and V lines after it fill that kind, so K must come first.
// The digit in F1, F2, A1 and A2 picks the caller's first or second call (index 0 or 1).
std::vector<ArmFrames> read_frames() {
  std::ifstream in(KZO_BRIDGE_FRAMES);
  if (!in) die("cannot read " KZO_BRIDGE_FRAMES);
  std::vector<ArmFrames> out;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream s(line);
    std::string tag;
    s >> tag;
    if (tag == "K") {
      ArmFrames f;
      s >> f.kind;
      // Drops the one separator after the number; the rest of the line is the code, spaces
      // included.
      s.get();
      std::getline(s, f.code);
      out.push_back(f);
    } else if (tag == "F1" || tag == "F2") {
      for (uint32_t& w : out.back().frame[tag[1] - '1']) s >> std::hex >> w;
    } else if (tag == "A1" || tag == "A2") {
      std::string word;
      while (s >> word) out.back().args[tag[1] - '1'].push_back(std::stoull(word, nullptr, 16));
    } else if (tag == "V") {
      std::string a, b;
      // Both words are needed: a V line with fewer leaves has_result untouched, and check_call
      // then expects r0 to keep its value.
      if (s >> a >> b) {
        out.back().has_result = true;
        out.back().result[0] = static_cast<uint32_t>(std::stoul(a, nullptr, 16));
        out.back().result[1] = static_cast<uint32_t>(std::stoul(b, nullptr, 16));
      }
    }
  }
  // Number, order and codes must all agree with kKinds, since check_call uses one index k for both
  // arrays.
  if (static_cast<int>(out.size()) != kKindCount) die("frames and kinds disagree in number");
  for (int k = 0; k < kKindCount; ++k)
    if (out[k].kind != k || out[k].code != kKinds[k].code) die("frames out of order at " + out[k].code);
  return out;
}

std::vector<int> read_table() {
  std::ifstream in(KZO_BRIDGE_TABLE_TSV);
  if (!in) die("cannot read " KZO_BRIDGE_TABLE_TSV);
  std::vector<int> out;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    size_t tab = line.find('\t');
    // The index must equal the count of entries so far, so a vector position is the slot number; a
    // gap or a repeated index stops the run. Blank and # lines do not count.
    if (std::stoul(line.substr(0, tab)) != out.size()) die("table index out of order: " + line);
    std::string code = line.substr(tab + 1);
    // -1 marks a slot without a kind. An unknown code gives -1 as well, which is why the next line
    // looks at the text again.
    out.push_back(code == "-" ? -1 : kind_index(code));
    if (code != "-" && out.back() < 0) die("table names an unknown kind: " + code);
  }
  return out;
}

// A guest stack whose end touches an inaccessible page, so that any read
// beyond the last argument word faults.
struct GuestStack {
  uint8_t* base;
  GuestStack() {
    base = static_cast<uint8_t*>(mmap(nullptr, 3 * 4096, PROT_READ | PROT_WRITE,
                                      MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    if (base == MAP_FAILED) die("mmap");
    mprotect(base + 2 * 4096, 4096, PROT_NONE);
  }
  // For n = 3 the result lies 12 bytes below the guard page, so sp[2] is the last readable word.
  // For n = 0 it is the guard page itself, and any read at the stack pointer faults.
  uint32_t* words_ending_at_guard(int n) { return reinterpret_cast<uint32_t*>(base + 2 * 4096) - n; }
};

// Guest structures whose fields at +32 and +36 in-place wrapping rewrites.
struct GuestStruct {
  uint32_t w[16];
};

uint32_t addr(const void* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }
// The word's index is in the low bits: an argument received as 0xb0d1e505 shows that the bridge
// read frame word 5.
uint32_t poison(int i) { return 0xb0d1e500u + static_cast<uint32_t>(i); }

bool narrow(const char* a) { return !strcmp(a, "u8") || !strcmp(a, "i8") || !strcmp(a, "u16") || !strcmp(a, "i16"); }

std::string hex(uint64_t v) {
  char b[24];
  snprintf(b, sizeof b, "0x%llx", static_cast<unsigned long long>(v));
  return b;
}

}  // namespace

const std::vector<ArmFrames>& arm_frames() {
  static const std::vector<ArmFrames> f = read_frames();
  return f;
}

// Returns -1 for an unknown code. The map is built once, on the first call.
int kind_index(const std::string& code) {
  static const std::map<std::string, int> m = [] {
    std::map<std::string, int> r;
    for (int k = 0; k < kKindCount; ++k) r[kKinds[k].code] = k;
    return r;
  }();
  auto it = m.find(code);
  return it == m.end() ? -1 : it->second;
}

const std::vector<int>& table_kinds() {
  static const std::vector<int> t = read_table();
  return t;
}

const uint32_t* bridge_table() {
  return reinterpret_cast<const uint32_t*>(
      static_cast<uintptr_t>(testhost::library().word(kzo::word_BridgeTable)));
}

// Mixes an FNV-1a hash of the signature with the value. The multiplier is odd, so two different
// values under one signature never give the same result, and a bridge that wraps the wrong value
// is noticed.
uint32_t test_wrapper(uint32_t value, const char* signature) {
  uint32_t h = 2166136261u;
  for (const char* c = signature; *c; ++c) h = (h ^ static_cast<uint8_t>(*c)) * 16777619u;
  return (value * 2654435761u) ^ h;
}

// Returns an empty string when all checks pass, otherwise the first difference. o.set picks which
// of the two recorded calls supplies the values, o.slot the table entry to run; the caller must
// pair the slot with a kind k that it holds.
std::string check_call(int k, const CallOptions& o) {
  const OracleKind& K = kKinds[k];
  const ArmFrames& F = arm_frames()[k];
  const int s = o.set;
  static thread_local GuestStack stack;
  static thread_local GuestStruct structs[3];
  static thread_local Big sret_buffer;

  ThreadRecordFixture rec;
  testhost::clear_calls();
  Received& got = received();
  got = Received{};

  // Words that carry arguments differ between the caller's two calls; every
  // other word is poisoned so that a bridge reading it passes a wrong value.
  bool carries[16];
  int stack_words = 0;
  for (int i = 0; i < 16; ++i) {
    // Example: if words 0, 1, 4 and 6 differ, stack_words becomes 6 - 3 = 3. Word 5 is then a hole
    // that gets poison, and word 6 is the last one before the guard page.
    carries[i] = F.frame[0][i] != F.frame[1][i];
    if (i >= 4 && carries[i]) stack_words = i - 3;
  }
  uint32_t* sp = stack.words_ending_at_guard(stack_words);
  for (int i = 0; i < 4; ++i) rec.reg(i) = carries[i] ? F.frame[s][i] : poison(i);
  for (int i = 0; i < stack_words; ++i) sp[i] = carries[4 + i] ? F.frame[s][4 + i] : poison(4 + i);
  // Distinct values for r4 to r12; the byte comparison of the record after the call shows any that
  // changed.
  for (int i = 4; i < 13; ++i) rec.reg(i) = 0x4e600000u + static_cast<uint32_t>(i);
  rec.reg(13) = addr(sp);
  rec.reg(14) = 0x00012344u;
  rec.reg(15) = 0x00c0ffeeu;
  rec.cpu_at(CPU_EXIT_WORD) = 0xe1e1e1e1u;
  // Differs from what is expected afterwards, so the check passes only if run_state is really set
  // during the call.
  rec.run_state() = 0x77u;   // whatever the host left there
  *reinterpret_cast<uint32_t*>(rec.env_block() + ENV_WORD) = 0xe0e00000u ^ (static_cast<uint32_t>(k) << 4) ^ s;

  // The values the native must receive.
  std::vector<uint64_t> expect = F.args[s];
  if (static_cast<int>(expect.size()) != K.nargs) return "frame has the wrong number of arguments";
  std::vector<std::pair<uint32_t, std::string>> wraps;   // expected s_000013 calls
  // Keeps the old value, because the bridge overwrites the field and the final check needs the
  // input of the wrap.
  struct Field { uint32_t* at; uint32_t before; const char* sig; };
  std::vector<Field> fields;
  if (K.wrap_r0 || K.wrap_r1) {
    // wrap_r1 covers r0 as well. The recorded value is replaced by a real structure's address in
    // both the register and the expectation, so the native must get the pointer unchanged.
    for (int r = 0; r < (K.wrap_r1 ? 2 : 1); ++r) {
      if (!carries[r] || rec.reg(r) != static_cast<uint32_t>(expect[r])) return "structure argument is not in r" + std::to_string(r);
      GuestStruct& st = structs[r];
      memset(&st, 0, sizeof st);
      // Register, field and set all show in the value: for r1 in set 0 the fields hold 0x00a11100
      // and 0x00a12100, so swapped fields or structures are told apart.
      st.w[8] = 0x00a11000u + 0x100u * r + s;      // +32
      st.w[9] = 0x00a12000u + 0x100u * r + s;      // +36
      rec.reg(r) = addr(&st);
      expect[r] = addr(&st);
      // fields and wraps are filled in the same order, ahead of any callback argument; the check
      // of host calls relies on the first fields.size() wraps being the in-place ones.
      fields.push_back({&st.w[8], st.w[8], "LLII"});
      fields.push_back({&st.w[9], st.w[9], "VLL"});
      wraps.push_back({st.w[8], "LLII"});
      wraps.push_back({st.w[9], "VLL"});
    }
  }
  if (!fields.empty()) {   // process-wide: only kinds with in-place wrapping touch it
    testhost::control().guest_callbacks.clear();
    for (const Field& f : fields) testhost::control().guest_callbacks.push_back(f.before);
  }
  if (K.guard) {
    if (!carries[3] || rec.reg(3) != static_cast<uint32_t>(expect[3])) return "guarded structure is not in r3";
    GuestStruct& st = structs[2];
    memset(&st, 0, sizeof st);
    st.w[9] = 0x00a13000u;   // not a guest callback: the call goes ahead
    rec.reg(3) = addr(&st);
    expect[3] = addr(&st);
  }
  if (!strcmp(K.result, "sret")) {
    // The buffer is reused and the expected contents depend on the kind alone, so without
    // clearing, the result of an earlier call could pass for this one.
    memset(&sret_buffer, 0, sizeof sret_buffer);
    rec.reg(0) = addr(&sret_buffer);
  }
  for (int p = 0; p < K.nargs; ++p) {
    const char* a = K.args[p];
    if (!strcmp(a, "env")) {
      expect[p] = *reinterpret_cast<uint32_t*>(rec.env_block() + ENV_WORD);
    } else if (!strcmp(a, "cb")) {
      // Records the guest's value before the next line replaces the expectation with the wrapped
      // one.
      wraps.push_back({static_cast<uint32_t>(expect[p]), K.sigs[p]});
      expect[p] = test_wrapper(static_cast<uint32_t>(expect[p]), K.sigs[p]);
    } else if (narrow(a)) {
      // Find the stack word the caller put this argument in (its low part
      // matches in both calls), and put garbage above the low part.
      uint32_t mask = a[1] == '8' ? 0xffu : 0xffffu;
      int at = -1, found = 0;
      for (int i = 0; i < 16; ++i)
        if (carries[i] && (F.frame[0][i] & mask) == (F.args[0][p] & mask) &&
            (F.frame[1][i] & mask) == (F.args[1][p] & mask)) {
          at = i;
          ++found;
        }
      // Both sets must match at a single place; with two candidates the garbage could land in
      // another argument's word.
      if (found != 1) return "cannot locate narrow argument " + std::to_string(p);
      if (at < 4) return "narrow argument in a register";
      // For a u8 as argument 1 the product wraps to 0x3876b400, and the low byte of the stack word
      // is kept. expect[p] stays as recorded, so the garbage must not reach the native.
      if (o.perturb_narrow) sp[at - 4] = (0x9c3b5a00u * (p + 1) & ~mask) | (sp[at - 4] & mask);
    }
  }

  // Everything the bridge may change, and the rest kept for comparison.
  std::vector<uint8_t> before(rec.record(), rec.record() + TR_MIN_SIZE);
  std::vector<uint32_t> stack_before(sp, sp + stack_words);

  const uint32_t* table = bridge_table();
  if (table[o.slot] == 0) return "zero slot";
  // Installed just for this call and removed before the first check that can return, so a failure
  // leaves no native behind in the slot.
  testhost::set_native_function(o.slot, K.native);
  auto bridge = reinterpret_cast<Bridge>(static_cast<uintptr_t>(table[o.slot]));
  testhost::DispatchCatch d = testhost::run_catching_dispatch([&] { sentinel_call(bridge, o.slot); });
  testhost::set_native_function(o.slot, nullptr);

  if (d.reached) return "dispatcher entered with code " + std::to_string(d.code);
  // Patterns expected back in the registers that the i386 calling convention makes a callee
  // preserve; the entry for esp is compared with 0, not with an address.
  const uint32_t kept[5] = {0x5e000b1fu, 0x5e0005a1u, 0x5e000d1eu, 0x5e000b9eu, 0};
  const char* names[5] = {"ebx", "esi", "edi", "ebp", "esp"};
  for (int i = 0; i < 5; ++i)
    if (sentinel_after[i] != kept[i]) return std::string(names[i]) + " not preserved: " + hex(sentinel_after[i]);
  if (got.calls != 1) return "native called " + std::to_string(got.calls) + " times";
  if (got.kind != k) return "a native of another kind was called";
  if (got.stack % 16 != 0) return "native called with a misaligned stack: " + hex(got.stack);
  for (int p = 0; p < K.nargs; ++p) {
    uint64_t want = expect[p], have = got.v[p];
    // Arguments other than i64 are compared in their low 32 bits.
    if (strcmp(K.args[p], "i64")) want &= 0xffffffffu, have &= 0xffffffffu;
    if (want != have)
      return "argument " + std::to_string(p) + " (" + K.args[p] + "): got " + hex(have) + ", want " + hex(want);
  }

  // Registers: the result kind names r0 (and r1); everything else keeps its value.
  std::vector<uint8_t> after(rec.record(), rec.record() + TR_MIN_SIZE);
  bool wide = !strcmp(K.result, "i64") || !strcmp(K.result, "f64");
  if (F.has_result) {
    if (rec.reg(0) != F.result[0]) return "r0 " + hex(rec.reg(0)) + ", want " + hex(F.result[0]);
    if (wide && rec.reg(1) != F.result[1]) return "r1 " + hex(rec.reg(1)) + ", want " + hex(F.result[1]);
  }
  if (rec.run_state() != RUN_STATE_TRANSLATED) return "run_state " + std::to_string(rec.run_state());
  for (size_t b = 0; b < after.size(); ++b) {
    // Unsigned on purpose: for a byte before the CPU block the difference wraps to a huge number
    // and fails both tests below, so it must be unchanged. r1 may change only with a wide result.
    size_t in_cpu = b - TR_CPU_OFFSET;
    bool result_word = F.has_result && (in_cpu < 4 || (wide && in_cpu < 8));
    bool run_state = b >= TR_RUN_STATE && b < TR_RUN_STATE + 4;
    if (!result_word && !run_state && before[b] != after[b]) return "record byte " + std::to_string(b) + " changed";
  }
  for (int i = 0; i < stack_words; ++i)
    if (sp[i] != stack_before[i]) return "guest stack changed";
  if (!strcmp(K.result, "sret")) {
    // For kind 3 the words are 0x00035e70 to 0x00035e73: the kind in the upper half, the position
    // in the last digit.
    Big want{{0x00005e70u | static_cast<uint32_t>(k) << 16, 0x00005e71u | static_cast<uint32_t>(k) << 16,
              0x00005e72u | static_cast<uint32_t>(k) << 16, 0x00005e73u | static_cast<uint32_t>(k) << 16}};
    if (memcmp(&want, &sret_buffer, sizeof want)) return "structure not written at r0";
  }

  // Host calls: the in-place wraps first, then the callback arguments in
  // argument order with run_state 3; pages made writable before each store.
  std::vector<testhost::ServiceCall> c13;
  size_t c4 = 0;
  for (const auto& c : testhost::calls()) {
    if (c.service == 13) c13.push_back(c);
    if (c.service == 4) ++c4;
  }
  // Must precede the loop, which indexes both lists with the same i.
  if (c13.size() != wraps.size()) return std::to_string(c13.size()) + " wraps, want " + std::to_string(wraps.size());
  for (size_t i = 0; i < wraps.size(); ++i) {
    if (c13[i].args[0] != wraps[i].first || c13[i].text != wraps[i].second)
      return "wrap " + std::to_string(i) + " was (" + hex(c13[i].args[0]) + ", \"" + c13[i].text + "\")";
    bool in_place = i < fields.size();
    if (!in_place && c13[i].run_state != RUN_STATE_NATIVE) return "callback wrapped with run_state " + std::to_string(c13[i].run_state);
  }
  if (c4 != fields.size()) return "s_000004 called " + std::to_string(c4) + " times";
  for (const Field& f : fields)
    if (*f.at != test_wrapper(f.before, f.sig)) return "structure field not wrapped";
  return "";
}

}  // namespace kzo::bridge_oracle

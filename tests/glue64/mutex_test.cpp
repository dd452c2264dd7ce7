// Guest mutex fast paths and the stubs around them, run in the 64-bit code
// segment with the platform's thread layout in gs (a segment of the test's
// own, loaded only around each call).
#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "glue64_support.h"

namespace glue64_test {
namespace {

constexpr uint32_t kMe = 0x1234, kOther = 0x0777;
// The kind sits in bits 14 and 15, with zero for a normal mutex and both bits set for the invalid
// kind. kShared is a separate bit that combines with any kind. Below them, bits 2 to 12 (mask
// 0x1ffc) count recursive locks, and the low two bits are 0 when unlocked, 1 when locked and 2
// when locked with waiters.
constexpr uint32_t kRecursive = 0x4000, kErrorCheck = 0x8000, kInvalid = 0xc000, kShared = 0x2000;
// The owner's id fills the upper half of the mutex word, so owned(0x1234, 0x4001) is 0x12344001.
// An id above 16 bits would lose its top.
constexpr uint32_t owned(uint32_t tid, uint32_t bits) { return tid << 16 | bits; }

enum Op { trylock, unlock };

// One call on a single mutex word: `result` is what the call must leave in the low half of rax,
// and `after` is the whole word, so a refused call is also checked for leaving the word alone.
struct FastCase {
  const char* what;
  Op op;
  uint32_t before;
  uint32_t result;
  uint32_t after;
};

const FastCase kFastCases[] = {
    {"normal, unlocked", trylock, 0, 0, 1},
    {"normal shared, unlocked", trylock, kShared, 0, kShared | 1},
    {"normal, locked", trylock, 1, 16, 1},
    {"normal, locked with waiters", trylock, 2, 16, 2},
    {"invalid kind", trylock, kInvalid, 16, kInvalid},
    {"recursive, unlocked", trylock, kRecursive, 0, owned(kMe, kRecursive | 1)},
    {"recursive shared, unlocked", trylock, kRecursive | kShared, 0, owned(kMe, kRecursive | kShared | 1)},
    {"recursive, mine", trylock, owned(kMe, kRecursive | 1), 0, owned(kMe, kRecursive | 4 | 1)},
    {"recursive, mine with waiters", trylock, owned(kMe, kRecursive | 8 | 2), 0, owned(kMe, kRecursive | 12 | 2)},
    {"recursive, mine, count full", trylock, owned(kMe, kRecursive | 0x1ffc | 1), 11,
     owned(kMe, kRecursive | 0x1ffc | 1)},
    {"recursive, another's", trylock, owned(kOther, kRecursive | 1), 16, owned(kOther, kRecursive | 1)},
    {"error-checking, unlocked", trylock, kErrorCheck, 0, owned(kMe, kErrorCheck | 1)},
    {"error-checking, mine", trylock, owned(kMe, kErrorCheck | 1), 35, owned(kMe, kErrorCheck | 1)},
    {"error-checking, another's", trylock, owned(kOther, kErrorCheck | 1), 16, owned(kOther, kErrorCheck | 1)},
    {"normal, locked", unlock, 1, 0, 0},
    // Not locked at all: the word is stored unlocked again (and one waiter woken).
    {"normal, unlocked", unlock, 0, 0, 0},
    {"normal shared, unlocked", unlock, kShared, 0, kShared},
    {"normal shared, locked", unlock, kShared | 1, 0, kShared},
    {"normal, locked with waiters", unlock, 2, 0, 0},
    {"normal shared, locked with waiters", unlock, kShared | 2, 0, kShared},
    {"invalid kind", unlock, kInvalid | 1, 22, kInvalid | 1},
    {"recursive, mine", unlock, owned(kMe, kRecursive | 1), 0, kRecursive},
    {"recursive shared, mine with waiters", unlock, owned(kMe, kRecursive | kShared | 2), 0, kRecursive | kShared},
    {"recursive, mine, counted", unlock, owned(kMe, kRecursive | 8 | 1), 0, owned(kMe, kRecursive | 4 | 1)},
    {"recursive, another's", unlock, owned(kOther, kRecursive | 1), 1, owned(kOther, kRecursive | 1)},
    {"error-checking, mine", unlock, owned(kMe, kErrorCheck | 1), 0, kErrorCheck},
    {"error-checking, another's", unlock, owned(kOther, kErrorCheck | 1), 1, owned(kOther, kErrorCheck | 1)},
    {"error-checking, unlocked", unlock, kErrorCheck, 1, kErrorCheck},
};

class Mutex : public Glue64Test {
 protected:
  // Pass `keep` to compare the registers before and after the call; without it only the low half
  // of rax is returned.
  uint32_t fast(Op op, uint32_t m, Gate64Call* keep = nullptr) {
    Gate64Call local{};
    Gate64Call& c = keep ? *keep : local;
    // This assigns the whole frame, so it has to come before the guest registers and the rdx
    // pattern, which would otherwise be overwritten.
    c.in = t_.translated_registers();
    load_guest_registers(c.in, distinct_guest_registers(5));
    c.in.rdx = 0xd0d0d0d0;
    platform_gate(c, area_, word(op == trylock ? kzo::word_guest_mutex_trylock_64 : kzo::word_guest_mutex_unlock_64),
                  {m});
    return static_cast<uint32_t>(c.out.rax);
  }
  Translated64Thread t_;
  // The id given here is the one the glue must store as owner, which is why the tables build
  // "mine" from kMe.
  PlatformThreadArea area_{kMe};
};

TEST_F(Mutex, FastPathsOfEveryKind) {
  for (int rep = 0; rep < repeats(100); ++rep)
  for (const FastCase& k : kFastCases) {
    SCOPED_TRACE(std::string(k.op == trylock ? "trylock: " : "unlock: ") + k.what);
    alignas(4) uint32_t word_ = k.before;
    Gate64Call c{};
    EXPECT_EQ(fast(k.op, addr(&word_), &c), k.result);
    EXPECT_EQ(word_, k.after) << std::hex << word_;
    // Only rax, rcx, r11 and the flags may change.
    const uint64_t *in = &c.in.rax, *out = &c.out.rax;
    // The indexes count 64-bit slots from rax on, so this list depends on the field order of
    // Gate64Frame; slots 0, 2, 7 and 11 are left out. Whole slots are compared, so the marked
    // upper halves of r8 to r15 must survive too.
    for (int i : {1, 3, 4, 5, 6, 8, 9, 10, 12, 13, 14, 15}) EXPECT_EQ(out[i], in[i]) << "register " << i;
  }
}

TEST_F(Mutex, NullMutexIsInvalid) {
  EXPECT_EQ(fast(trylock, 0), 22u);
  EXPECT_EQ(fast(unlock, 0), 22u);
}

// Starts from an unlocked word and locks until refused. The first lock sets owner and state with a
// count of zero, then the count climbs 4, 8, up to 0x1ffc, which makes 2048 locks. The same number
// of unlocks must lead back to the bare kind bits.
TEST_F(Mutex, RecursiveCountRisesAndFallsBy4UpToItsLimit) {
  alignas(4) uint32_t m = kRecursive;
  uint32_t locks = 0;
  while (fast(trylock, addr(&m)) == 0) ++locks;
  EXPECT_EQ(locks, 1u + 0x1ffc / 4) << "the first lock and 2047 recursive ones";
  // The refusal must not carry the count into the shared bit just above it, hence the check of the
  // whole word.
  EXPECT_EQ(fast(trylock, addr(&m)), 11u);
  EXPECT_EQ(m, owned(kMe, kRecursive | 0x1ffc | 1));
  for (uint32_t i = 0; i < locks; ++i) ASSERT_EQ(fast(unlock, addr(&m)), 0u) << i;
  EXPECT_EQ(m, kRecursive);
  EXPECT_EQ(fast(unlock, addr(&m)), 1u) << "no longer the owner";
}

// Threads blocked in a futex wait on the mutex word: private waits for a
// private mutex, shared ones (on shared memory) for a process-shared mutex,
// so a wake of the wrong kind does not reach them. An unlock that finds
// waiters wakes exactly one of them; one that finds none wakes nobody, even
// a thread that waits on the word anyway.
struct WakeCase {
  const char* what;
  uint32_t before, after;
  uint32_t woken;  // of two waiters
};

const WakeCase kWakeCases[] = {
    {"normal, locked with waiters", 2, 0, 1},
    {"normal shared, locked with waiters", kShared | 2, kShared, 1},
    {"recursive, mine with waiters", owned(kMe, kRecursive | 2), kRecursive, 1},
    {"error-checking shared, mine with waiters", owned(kMe, kErrorCheck | kShared | 2), kErrorCheck | kShared, 1},
    {"normal, locked without waiters", 1, 0, 0},
    {"recursive shared, mine without waiters", owned(kMe, kRecursive | kShared | 1), kRecursive | kShared, 0},
};

// The first field of this proc file is the number of the system call the thread is blocked in. For
// a running thread the file holds a word instead, so the scan fails and the answer is false.
bool in_futex_call(long tid) {
  std::string path = "/proc/self/task/" + std::to_string(tid) + "/syscall";
  FILE* f = fopen(path.c_str(), "r");
  long nr = -1;
  if (f) {
    if (fscanf(f, "%ld", &nr) != 1) nr = -1;
    fclose(f);
  }
  return nr == SYS_futex;
}

TEST_F(Mutex, UnlockWakesOneRealWaiterExactlyWhenThereAreWaiters) {
  for (const WakeCase& k : kWakeCases) {
    SCOPED_TRACE(k.what);
    // One flag picks both the mapping and the futex operations, since a process-shared wait and a
    // private wait on the same word do not meet.
    const bool shared = k.before & kShared;
    void* page = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_ANONYMOUS | (shared ? MAP_SHARED : MAP_PRIVATE), -1, 0);
    ASSERT_NE(page, MAP_FAILED);
    volatile uint32_t* m = static_cast<uint32_t*>(page);
    *m = k.before;
    constexpr int kWaiters = 2;
    // The system call returns 0 or -1, so -2 can only mean that the wait has not returned.
    constexpr long kWaiting = -2;
    std::atomic<long> tid[kWaiters] = {};
    std::atomic<long> result[kWaiters] = {kWaiting, kWaiting};
    auto woken = [&] {
      uint32_t n = 0;
      for (auto& r : result) n += r != kWaiting;
      return n;
    };
    std::vector<std::thread> waiters;
    for (int w = 0; w < kWaiters; ++w)
      waiters.emplace_back([&, w] {
        tid[w] = syscall(SYS_gettid);
        timespec limit{10, 0};
        // The kernel sleeps only if the word still equals k.before. Both waiters must therefore be
        // asleep before the unlock changes the word, or they would return at once with -1 and
        // count as woken.
        result[w] = syscall(SYS_futex, m, shared ? FUTEX_WAIT : FUTEX_WAIT_PRIVATE, k.before, &limit, nullptr, 0);
      });
    for (int w = 0; w < kWaiters; ++w) {
      while (!tid[w]) std::this_thread::yield();
      while (!in_futex_call(tid[w])) std::this_thread::yield();
    }
    // Being inside the system call does not yet mean being queued on the word, so the waiters get
    // a moment to fall asleep.
    usleep(1000);
    EXPECT_EQ(fast(unlock, addr(const_cast<uint32_t*>(m))), 0u);
    EXPECT_EQ(*m, k.after) << std::hex << *m;
    // Waits up to about three seconds for the expected wake, well inside the waiters' own limit of
    // ten. With none expected the loop ends at once.
    for (int spins = 0; woken() < k.woken && spins < 3000; ++spins) usleep(1000);
    usleep(20000);  // time for a wrong, second wake to arrive
    EXPECT_EQ(woken(), k.woken) << "waiters woken by the unlock";
    for (auto& r : result)
      if (r != kWaiting) EXPECT_EQ(r, 0) << "woken, not timed out";
    // Releases the waiters the unlock left asleep, so that the joins need not sit out the time
    // limit. The page may go only after the joins, as the threads wait on it.
    syscall(SYS_futex, m, shared ? FUTEX_WAKE : FUTEX_WAKE_PRIVATE, kWaiters, nullptr, nullptr, 0);
    for (auto& t : waiters) t.join();
    munmap(page, 4096);
  }
}

// The 32-bit slow-path routine the stubs fall back to. It runs with gs
// loaded with the platform's segment, so it uses no thread-local storage.
struct SlowSeen {
  uint32_t calls;
  uint32_t arg0;
  uint32_t home_r0, home_r3;
} g_slow;
// A plain global through which the routine finds the thread record; the test sets it before any
// stub runs.
uint8_t* g_slow_record;
extern "C" __attribute__((noinline)) void slow_path_routine(uint32_t arg0) {
  ++g_slow.calls;
  g_slow.arg0 = arg0;
  memcpy(&g_slow.home_r0, g_slow_record + TR_HOME_SLOT(0), 4);
  memcpy(&g_slow.home_r3, g_slow_record + TR_HOME_SLOT(3), 4);
  // The result mixes a fixed top byte with the low byte of the r0 it received, so a mutex at an
  // address ending in 4c gives 0x5100004c. It goes only into the home slot, and the stub has to
  // bring it back into r8.
  uint32_t result = 0x51000000u | g_slow.home_r0 % 256;
  memcpy(g_slow_record + TR_HOME_SLOT(0), &result, 4);
}

struct StubCase {
  const char* what;
  unsigned word;
  uint32_t before;
  bool slow;      // goes to the slow path
  uint32_t after;
};

const StubCase kStubCases[] = {
    {"lock, normal unlocked", 65, 0, false, 1},
    {"trylock, normal unlocked", 67, 0, false, 1},
    {"lock, normal locked", 65, 1, true, 1},
    {"trylock, normal locked", 67, 2, true, 2},
    {"lock, recursive another's", 65, owned(kOther, kRecursive | 1), true, owned(kOther, kRecursive | 1)},
    {"lock, recursive full", 65, owned(kMe, kRecursive | 0x1ffc | 1), true, owned(kMe, kRecursive | 0x1ffc | 1)},
    {"unlock, normal locked", 66, 1, false, 0},
    {"unlock, error-checking another's", 66, owned(kOther, kErrorCheck | 1), true, owned(kOther, kErrorCheck | 1)},
    {"unlock, invalid", 66, kInvalid | 1, true, kInvalid | 1},
};

TEST_F(Mutex, StubsLockDirectlyOrFallBackWithGuestRegistersIntact) {
  g_slow_record = t_.record();
  for (int rep = 0; rep < repeats(100); ++rep)
  for (const StubCase& k : kStubCases) {
    SCOPED_TRACE(k.what);
    alignas(4) uint32_t m = k.before;
    g_slow = {};
    GuestRegisters g = distinct_guest_registers(21);
    // The stubs take the mutex address from guest r0 and the slow path's address from rcx; the
    // value passed to platform_gate only serves to recognise the argument area.
    g.r[0] = addr(&m);
    Gate64Call c{};
    c.in = t_.translated_registers();
    load_guest_registers(c.in, g);
    c.in.rcx = fn_addr(slow_path_routine);
    platform_gate(c, area_, word(k.word), {0xa0a0a0a0});
    EXPECT_EQ(m, k.after) << std::hex << m;
    EXPECT_EQ(g_slow.calls, k.slow ? 1u : 0u);
    uint32_t r0 = k.slow ? 0x51000000u | addr(&m) % 256 : 0;
    // All 64 bits are compared, so the marked upper half loaded into r8 must be gone.
    EXPECT_EQ(c.out.r8, r0) << "guest r0 holds the result";
    EXPECT_EQ(t_.reg(0), r0) << "and so does its home slot";
    if (k.slow) {
      EXPECT_EQ(g_slow.arg0, 0xa0a0a0a0u) << "the slow path gets the caller's argument area";
      EXPECT_EQ(g_slow.home_r0, addr(&m));
      EXPECT_EQ(g_slow.home_r3, g.r[3]) << "guest r3 reached the slow path unchanged";
    }
    // Guest registers r1..r7, r11 and lr, the record pointer and rbx come back.
    const uint64_t* out = &c.out.r8;
    // Only the low halves count here, because a guest register is 32 bits wide and its home slot
    // holds no more.
    for (int i = 1; i < 8; ++i) EXPECT_EQ(static_cast<uint32_t>(out[i]), g.r[i]) << "guest r" << i;
    EXPECT_EQ(static_cast<uint32_t>(c.out.rsi), g.r11);
    EXPECT_EQ(static_cast<uint32_t>(c.out.rdi), g.lr);
    EXPECT_EQ(c.out.rbp, c.in.rbp);
    if (!k.slow) EXPECT_EQ(c.out.rcx, c.in.rcx) << "rcx kept on the fast path";
  }
}

TEST(MutexLayout, TheThreadIdComesFromThePlatformSegmentNotTheCLibrary) {
  // The same unlocked recursive mutex, locked by two platform threads of
  // different ids on the same kernel thread, gets each one's id.
  library();
  Translated64Thread t;
  for (uint32_t id : {0x0101u, 0x7e57u}) {
    PlatformThreadArea area(id);
    alignas(4) uint32_t m = kRecursive;
    Gate64Call c{};
    c.in = t.translated_registers();
    platform_gate(c, area, word(kzo::word_guest_mutex_trylock_64), {addr(&m)});
    EXPECT_EQ(c.out.rax, 0u);
    EXPECT_EQ(m >> 16, id);
  }
}

}  // namespace
}  // namespace glue64_test

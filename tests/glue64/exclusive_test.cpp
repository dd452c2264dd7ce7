// Exclusive-access routines of 64-bit translated code, run in the 64-bit
// code segment on the monitor tables the host sees through record words 6
// and 7.
#include <setjmp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>

#include <optional>
#include <thread>

#include "glue64_support.h"

// Drives the load, store and fused read-modify-write routines through the call gate and checks
// their results, guest memory and the monitor state. Exclusive::call fills a Gate64Call from a
// thread's record, enters the routine named by a record word and hands back the result registers.
// An address picks a bucket, which has one lock word and one reservation entry shared by all
// threads; tests read these directly or preset them. The fixture clears both tables before each of
// its tests, while the contention test works without it and runs whole loops on eight threads.
extern "C" void fused_add_loop();  // translated_code.S

namespace glue64_test {
namespace {

// Folds the address and keeps bits 2 to 9, giving 0 to 255. For 0x12345678 the low bits are 0x678
// ^ 0x456 ^ 0x234 = 0x01a, masked to 0x018, so bucket 6. The two lowest address bits drop out, so
// the four bytes of an aligned word share a bucket.
uint32_t bucket(uint32_t a) { return ((a ^ a >> 8 ^ a >> 16) & 0x3fc) / 4; }

// Laid over the table in memory, so field order and the 16-byte size matter; the last word only
// keeps the stride.
struct WideEntry64 {
  uint32_t owner, valid, address, unused;
};
uint32_t* lock_words() { return reinterpret_cast<uint32_t*>(static_cast<uintptr_t>(word(6))); }
WideEntry64* entries() { return reinterpret_cast<WideEntry64*>(static_cast<uintptr_t>(word(7))); }

// A thread of translated code: its record, a token of its own.
struct GuestThread {
  explicit GuestThread(uint32_t token) { t.at(TR_THREAD_TOKEN) = token; }
  Translated64Thread t;
  // 64 bits wide because a doubleword load keeps both words here. It is a reference into the
  // record, so tests can also change what a later store will compare.
  uint64_t& exclusive_value() const { return t.at<uint64_t>(TR_EXCLUSIVE_VALUE); }
};

struct Result {
  uint32_t eax, edx;
  // Add and sub use eax and edx for the old and new values, so their status comes back here: 0
  // when stored, 1 when not.
  uint32_t arg0;   // the first argument word after the call
};

class Exclusive : public Glue64Test {
 protected:
  void SetUp() override {
    Glue64Test::SetUp();
    // 256 buckets of 4 bytes, and below 256 entries of 16. A lock or reservation left by an
    // earlier test would change the outcome of the next one.
    memset(lock_words(), 0, 1024);
    memset(entries(), 0, 4096);
  }
  // Calls record word `w` on thread g; checks the registers the routine
  // must keep and run_state afterwards.
  Result call(GuestThread& g, unsigned w, std::initializer_list<uint32_t> args) {
    Gate64Call c{};
    c.target = word(w);
    c.in = g.t.translated_registers();
    load_guest_registers(c.in, distinct_guest_registers(w));
    c.in.rbx = 0xb0b0b0b0;
    c.in.rcx = 0xc0c0c0c0;
    for (uint32_t a : args) c.args[c.nargs++] = a;
    g.t.run_state() = RUN_STATE_TRANSLATED;
    gate64_call(&c);
    EXPECT_EQ(c.how, 0u);
    const uint64_t *in = &c.in.rax, *out = &c.out.rax;
    // Indexes 0, 3 and 7 are left out: rax and rdx carry results, and rsp is checked on its own
    // below.
    for (int i : {1, 2, 4, 5, 6, 8, 9, 10, 11, 12, 13, 14, 15}) EXPECT_EQ(out[i], in[i]) << "register " << i;
    EXPECT_EQ(c.out.rsp, c.in.rsp + 8);
    EXPECT_EQ(g.t.run_state(), uint32_t{RUN_STATE_TRANSLATED});
    // The near return popped the 8-byte return address, so the argument words start at the old rsp
    // + 8. The routine may have written its status over the first.
    const uint32_t* area = reinterpret_cast<const uint32_t*>(static_cast<uintptr_t>(c.in.rsp + 8));
    return {static_cast<uint32_t>(c.out.rax), static_cast<uint32_t>(c.out.rdx), area[0]};
  }
  GuestThread a_{0x7001}, b_{0x7002};
};

// For the exclusive loads and stores the odd word after each number is the end of that routine, as
// ExclusiveLayout checks; the four fused routines have consecutive numbers.
constexpr unsigned kLdrex = 40, kStrex = 42, kLdrexb = 44, kStrexb = 46, kLdrexh = 48, kStrexh = 50,
                   kLdrexd = 52, kStrexd = 54, kAdd = 56, kSub = 57, kSwap = 58, kCas = 59;

TEST_F(Exclusive, LoadThenStoreSucceedsOnceForEveryWidth) {
  struct Width {
    unsigned load, store;
    uint64_t initial, stored, mask;
  } widths[] = {{kLdrexb, kStrexb, 0xff, 0x5a, 0xff},
                {kLdrexh, kStrexh, 0xfedc, 0x1234, 0xffff},
                {kLdrex, kStrex, 0x89abcdef, 0x01234567, 0xffffffff},
                {kLdrexd, kStrexd, 0x0123456789abcdefull, 0xfedcba9876543210ull, ~0ull}};
  for (int rep = 0; rep < repeats(100); ++rep)
  for (const Width& w : widths) {
    SCOPED_TRACE(w.load);
    alignas(8) uint64_t mem = 0xa5a5a5a5a5a5a5a5ull;
    // Puts the initial value in the low bytes and leaves 0xa5 above it. For the byte case memory
    // ends in a5ff before the store and must end in a55a after it.
    mem = (mem & ~w.mask) | w.initial;
    uint32_t a = addr(&mem);
    Result r = call(a_, w.load, {a});
    EXPECT_EQ(r.eax, static_cast<uint32_t>(w.initial)) << "zero-extended";
    if (w.load == kLdrexd) EXPECT_EQ(r.edx, static_cast<uint32_t>(w.initial >> 32));
    EXPECT_EQ(a_.exclusive_value() & w.mask, w.initial);
    // A reference to the live entry, so the check of valid after the store sees what the store did
    // to it.
    const WideEntry64& e = entries()[bucket(a)];
    EXPECT_EQ(e.owner, 0x7001u);
    EXPECT_EQ(e.valid, 1u);
    EXPECT_EQ(e.address, a);
    EXPECT_EQ(lock_words()[bucket(a)], 0u);
    EXPECT_EQ(call(a_, w.store, {a, static_cast<uint32_t>(w.stored), static_cast<uint32_t>(w.stored >> 32)}).eax, 0u);
    EXPECT_EQ(mem, (0xa5a5a5a5a5a5a5a5ull & ~w.mask) | w.stored) << "only the width's bytes written";
    EXPECT_EQ(e.valid, 0u);
    EXPECT_EQ(call(a_, w.store, {a, 0, 0}).eax, 1u) << "no second store without a new load";
    EXPECT_EQ(mem, (0xa5a5a5a5a5a5a5a5ull & ~w.mask) | w.stored);
  }
}

TEST_F(Exclusive, StoreFailsAfterAnotherThreadsLoadInTheSameBucket) {
  alignas(4) static uint32_t mem[4096];
  uint32_t a = addr(&mem[0]), other = 0;
  // Looks for a different word that lands in the same bucket; the assertion below stops the test
  // if none turns up, since the rest would then prove nothing.
  for (uint32_t k = 1; k < 4096 && !other; ++k)
    if (bucket(addr(&mem[k])) == bucket(a)) other = addr(&mem[k]);
  ASSERT_NE(other, 0u);
  call(a_, kLdrex, {a});
  call(b_, kLdrex, {other});
  // The second load replaced the owner, so this store fails although its address and value still
  // match. It must not clear the entry, or b_'s own store below would fail too.
  EXPECT_EQ(call(a_, kStrex, {a, 1}).eax, 1u);
  EXPECT_EQ(mem[0], 0u);
  EXPECT_EQ(entries()[bucket(a)].owner, 0x7002u) << "a failing store leaves another's reservation";
  EXPECT_EQ(entries()[bucket(a)].valid, 1u);
  EXPECT_EQ(call(b_, kStrex, {other, 2}).eax, 0u);
}

TEST_F(Exclusive, StoreToAnotherAddressOfTheBucketFailsAndEndsTheReservation) {
  alignas(4) uint32_t mem[2] = {0, 0};
  uint32_t a = addr(&mem[0]);
  ASSERT_EQ(bucket(a + 1), bucket(a));
  call(a_, kLdrex, {a});
  // Here the owner itself stores to the wrong address, and unlike a store by another thread this
  // clears the entry.
  EXPECT_EQ(call(a_, kStrexb, {a + 1, 7}).eax, 1u);
  EXPECT_EQ(entries()[bucket(a)].valid, 0u);
  EXPECT_EQ(call(a_, kStrex, {a, 8}).eax, 1u) << "the reservation is gone";
  EXPECT_EQ(mem[0], 0u);
}

TEST_F(Exclusive, PlainWriteBetweenLoadAndStoreFailsTheStoreUnlessTheValueIsTheSame) {
  alignas(4) uint32_t mem = 10;
  uint32_t a = addr(&mem);
  call(a_, kLdrex, {a});
  mem = 11;
  EXPECT_EQ(call(a_, kStrex, {a, 12}).eax, 1u);
  EXPECT_EQ(mem, 11u);
  call(a_, kLdrex, {a});
  // A plain write does not touch the entry; the store notices it only by comparing memory with the
  // value loaded. The load read 11 and 11 is written again, so there is no difference to find.
  mem = 11;
  EXPECT_EQ(call(a_, kStrex, {a, 12}).eax, 0u);
  EXPECT_EQ(mem, 12u);
}

TEST_F(Exclusive, FusedRoutinesReturnOldAndNewValues) {
  for (int rep = 0; rep < repeats(300); ++rep) {
    alignas(4) uint32_t mem = 100;
    uint32_t a = addr(&mem);
    Result r = call(a_, kAdd, {a, 23});
    EXPECT_EQ(r.eax, 100u);
    EXPECT_EQ(r.edx, 123u);
    EXPECT_EQ(r.arg0, 0u) << "stored";
    EXPECT_EQ(mem, 123u);
    // Subtracting 124 from 123 wraps to 0xffffffff, which must come back as a plain 32-bit result.
    r = call(a_, kSub, {a, 124});
    EXPECT_EQ(r.eax, 123u);
    EXPECT_EQ(r.edx, 0xffffffffu);
    EXPECT_EQ(r.arg0, 0u);
    EXPECT_EQ(mem, 0xffffffffu);
    // Swap and cas have no new value to report, so their status is in edx.
    r = call(a_, kSwap, {a, 5});
    EXPECT_EQ(r.eax, 0xffffffffu);
    EXPECT_EQ(r.edx, 0u);
    EXPECT_EQ(mem, 5u);
    r = call(a_, kCas, {a, 5, 6});
    EXPECT_EQ(r.eax, 5u);
    EXPECT_EQ(r.edx, 0u);
    EXPECT_EQ(mem, 6u);
    EXPECT_EQ(entries()[bucket(a)].valid, 0u);
    EXPECT_EQ(a_.exclusive_value() & 0xffffffff, 5u) << "the value the routine read";
  }
}

TEST_F(Exclusive, CasMismatchKeepsTheReservationForAStore) {
  alignas(4) uint32_t mem = 40;
  uint32_t a = addr(&mem);
  // 40 is not the expected 41, so nothing is stored, yet the read still counts as an exclusive
  // load: the entry stays valid and the store below can use it.
  Result r = call(a_, kCas, {a, 41, 99});
  EXPECT_EQ(r.eax, 40u);
  EXPECT_EQ(r.edx, 1u);
  EXPECT_EQ(mem, 40u);
  EXPECT_EQ(entries()[bucket(a)].valid, 1u);
  EXPECT_EQ(call(a_, kStrex, {a, 77}).eax, 0u);
  EXPECT_EQ(mem, 77u);
}

TEST_F(Exclusive, BusyLockDegradesLoadsAndFailsEverythingElse) {
  alignas(8) uint64_t mem = 0x1111111122222222ull;
  uint32_t a = addr(&mem);
  // Nobody will release this lock, so each routine has to give up by itself. Loads still return
  // the memory value but make no reservation.
  lock_words()[bucket(a)] = 1;  // held by someone else
  a_.exclusive_value() = 0x5555;
  Result r = call(a_, kLdrex, {a});
  EXPECT_EQ(r.eax, 0x22222222u);
  r = call(a_, kLdrexd, {a});
  EXPECT_EQ(r.eax, 0x22222222u);
  EXPECT_EQ(r.edx, 0x11111111u);
  EXPECT_EQ(a_.exclusive_value(), 0x5555u) << "no reservation, no exclusive value";
  EXPECT_EQ(entries()[bucket(a)].valid, 0u);
  EXPECT_EQ(call(a_, kStrex, {a, 3}).eax, 1u);
  r = call(a_, kAdd, {a, 2});
  EXPECT_EQ(r.eax, 0x22222222u);
  // The new value is still computed although it was not stored; only arg0 tells the caller to try
  // again.
  EXPECT_EQ(r.edx, 0x22222224u);
  EXPECT_EQ(r.arg0, 1u);
  r = call(a_, kSwap, {a, 2});
  EXPECT_EQ(r.eax, 0x22222222u);
  EXPECT_EQ(r.edx, 1u);
  r = call(a_, kCas, {a, 0x22222222u, 2});
  EXPECT_EQ(r.eax, 0x22222222u);
  EXPECT_EQ(r.edx, 1u);
  EXPECT_EQ(mem, 0x1111111122222222ull) << "nothing written";
  EXPECT_EQ(lock_words()[bucket(a)], 1u) << "someone else's lock stays taken";
}

TEST_F(Exclusive, ByteStoreComparesOnlyTheLowByteOfTheExclusiveValue) {
  alignas(4) uint32_t mem = 0x000000ff;
  uint32_t a = addr(&mem);
  EXPECT_EQ(call(a_, kLdrexb, {a}).eax, 255u);
  // The low byte stays 0xff and matches memory; a comparison of the whole word would fail here.
  a_.exclusive_value() |= 0xabcdef00;  // bits above the byte
  EXPECT_EQ(call(a_, kStrexb, {a, 0x1c3}).eax, 0u);
  EXPECT_EQ(mem, 0xc3u) << "only the low 8 bits of the new value";
}

// The pending host event: served once per routine, after the work, with the
// guest's registers in their home slots and r8..r15 taken back from there.
TEST_F(Exclusive, PendingEventIsServedOnceWithTheGuestRegistersInTheirHomeSlots) {
  a_.t.at(TR_PENDING_FLAG) = 1;
  GuestRegisters g = distinct_guest_registers(0x33);
  uint32_t seen_r11 = 0, seen_lr = 0, seen_run_state = 9, served = 0;
  control().on_pending_work = [&] {
    ++served;
    seen_r11 = a_.t.reg(11);
    seen_lr = a_.t.reg(14);
    seen_run_state = a_.t.run_state();
    a_.t.reg(2) = 0x22222222;  // the host changes guest r2 meanwhile
  };
  // The cases run in order on one word, each relying on the one before: the stores take it from 50
  // to 51, 52, 53 and 54, add makes 55, sub 54, swap 7, and cas replaces 7 with 8. Reordering them
  // breaks the expected values.
  const struct {
    unsigned w;
    uint32_t eax, edx;
  } cases[] = {{kLdrex, 50, 0}, {kStrex, 0, 0}, {kLdrexb, 51, 0}, {kStrexb, 0, 0}, {kLdrexh, 52, 0},
               {kStrexh, 0, 0}, {kLdrexd, 53, 0}, {kStrexd, 0, 0}, {kAdd, 54, 55},  {kSub, 55, 54},
               {kSwap, 54, 0},  {kCas, 7, 0}};
  alignas(8) uint64_t mem = 50;
  uint32_t a = addr(&mem);
  uint32_t operand[] = {0, 51, 0, 52, 0, 53, 0, 54, 1, 1, 7, 7};  // the cas expects 7, stores 8
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].w);
    served = 0;
    Gate64Call c{};
    c.target = word(cases[i].w);
    c.in = a_.t.translated_registers();
    load_guest_registers(c.in, g);
    c.nargs = 3;
    c.args[0] = a;
    c.args[1] = operand[i];
    c.args[2] = cases[i].w == kCas ? 8 : 0;
    // The callback of the previous case left 0x22222222 in this slot. Putting the guest's value
    // back makes sure the value found in r10 was written during this case.
    a_.t.reg(2) = g.r[2];
    gate64_call(&c);
    EXPECT_EQ(served, 1u);
    EXPECT_EQ(static_cast<uint32_t>(c.out.rax), cases[i].eax);
    // The other loads and stores define no result in edx.
    if (cases[i].w >= kAdd || cases[i].w == kLdrexd) EXPECT_EQ(static_cast<uint32_t>(c.out.rdx), cases[i].edx);
    EXPECT_EQ(seen_r11, g.r11) << "guest r11, not the routine's working value";
    EXPECT_EQ(seen_lr, g.lr) << "guest lr, not the routine's working value";
    EXPECT_EQ(seen_run_state, uint32_t{RUN_STATE_TRANSLATED});
    EXPECT_EQ(c.out.r10, 0x22222222u) << "guest r2 reloaded from its home slot";
    EXPECT_EQ(static_cast<uint32_t>(c.out.rsi), g.r11);
    EXPECT_EQ(static_cast<uint32_t>(c.out.rdi), g.lr);
    EXPECT_EQ(c.out.rbx, c.in.rbx);
    EXPECT_EQ(c.out.rcx, c.in.rcx);
  }
  // The callback refers to locals of this test, so it must not outlive them.
  control().on_pending_work = nullptr;
}

// run_state and the lock word while a routine works: its first access to
// guest memory faults, and the handler looks before it lets the access go on.
uint8_t* g_fault_record;
// A signal handler gets no pointer from the test, so what it needs and what it saw pass through
// these globals.
uint32_t* g_fault_lock;
void* g_fault_page;
uint32_t g_fault_run_state, g_fault_lock_value, g_faults;
// The handler makes its system call with int 0x80: on this processor the
// C library's way (SYSCALL through the vDSO) returns with r8..r11 of the
// interrupted 64-bit code destroyed.
void on_fault(int) {
  ++g_faults;
  g_fault_run_state = *reinterpret_cast<uint32_t*>(g_fault_record + TR_RUN_STATE);
  g_fault_lock_value = *g_fault_lock;
  long rc;
  // Opens the page so that the faulting instruction succeeds when it is run again on return; if
  // the page stayed closed, it would fault over and over.
  __asm__ volatile("int $0x80"
                   : "=a"(rc)
                   : "0"(SYS_mprotect), "b"(g_fault_page), "c"(4096), "d"(PROT_READ | PROT_WRITE)
                   : "memory");
}

TEST_F(Exclusive, RunStateIsZeroWhileTheRoutineHoldsItsLockAndOneAfter) {
  void* page = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(page, MAP_FAILED);
  uint32_t a = addr(page) + 64;
  struct sigaction sa{}, old{};
  sa.sa_handler = on_fault;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGSEGV, &sa, &old);
  g_fault_record = a_.t.record();
  g_fault_lock = &lock_words()[bucket(a)];
  g_fault_page = page;
  // Each of these reads guest memory without needing an earlier reservation. Add and sub cancel
  // out and swap leaves 1, so the final cas finds the 1 it expects.
  for (unsigned w : {kLdrex, kLdrexb, kLdrexh, kLdrexd, kAdd, kSub, kSwap, kCas}) {
    SCOPED_TRACE(w);
    g_faults = 0;
    // The handler opened the page for the previous routine, so it has to be closed again to catch
    // the next one.
    mprotect(page, 4096, PROT_NONE);
    call(a_, w, {a, 1, 0});
    EXPECT_EQ(g_faults, 1u);
    EXPECT_EQ(g_fault_run_state, uint32_t{RUN_STATE_HOST});
    EXPECT_EQ(g_fault_lock_value, 1u);
    EXPECT_EQ(lock_words()[bucket(a)], 0u) << "released";
  }
  sigaction(SIGSEGV, &old, nullptr);
  munmap(page, 4096);
}

TEST(ExclusiveLayout, RangesFollowEachOtherInRecordOrder) {
  for (unsigned w = 40; w < 56; w += 2) {
    EXPECT_LT(word(w), word(w + 1)) << w;
    if (w > 40) EXPECT_EQ(word(w), word(w - 1)) << "end " << w - 1 << " is the next start";
  }
}

// Eight threads, each 100,000 increments of one shared word by a guest
// LDREX/STREX loop and 100,000 fused adds of another, in 64-bit code.
TEST(ExclusiveContention, EightThreadsCountExactly) {
  library();
  // The fixture's SetUp does not run for a plain TEST. A lock word left at 1 would make stores in
  // its bucket fail each time.
  memset(lock_words(), 0, 1024);
  constexpr uint32_t kThreads = 8, kCount = 100'000;
  alignas(64) static uint32_t counters[16];
  // The two counters are 32 bytes apart, which flips one address bit that bucket keeps, so they
  // use different locks and entries. The array is static and needs resetting when the test is
  // repeated.
  counters[0] = counters[8] = 0;
  std::atomic<uint32_t> retries{0};
  std::vector<std::thread> threads;
  for (uint32_t n = 0; n < kThreads; ++n)
    threads.emplace_back([&, n] {
      // Under the storm every thread takes signals of its own.
      std::optional<SignalStorm> storm;
      if (storm_requested()) storm.emplace(atol(getenv("KZO_SIGNAL_STORM")) * 1000);
      // Tokens must differ between threads, because the owner field is what tells one thread's
      // reservation from another's.
      GuestThread g(0x9000 + n);
      Gate64Call c{};
      c.target = fn_addr(excl_increment_loop);
      c.in = g.t.translated_registers();
      c.in.r8 = kCount;
      c.in.r9 = addr(&counters[0]);
      c.in.r10 = word(kLdrex);
      c.in.r11 = word(kStrex);
      gate64_call(&c);
      // r12 holds the loop's retry count and has to be read before c is reused for the second
      // loop.
      retries += static_cast<uint32_t>(c.out.r12);
      c = Gate64Call{};
      c.target = fn_addr(fused_add_loop);
      c.in = g.t.translated_registers();
      c.in.r8 = kCount;
      c.in.r9 = addr(&counters[8]);
      c.in.r10 = word(kAdd);
      gate64_call(&c);
    });
  for (auto& t : threads) t.join();
  // The counters are plain words, read only after the joins. One lost update would leave less than
  // 800,000.
  EXPECT_EQ(counters[0], kThreads * kCount);
  EXPECT_EQ(counters[8], kThreads * kCount);
  printf("exclusive increments: %u retries of %u\n", retries.load(), kThreads * kCount);
}

}  // namespace
}  // namespace glue64_test

// Registration, the InterfaceRecord, the thread-context globals and the
// image size, checked on the loaded library.
#include <dlfcn.h>
#include <link.h>
#include <setjmp.h>
#include <signal.h>
#include <string.h>
#include <ucontext.h>

#include <gtest/gtest.h>

#include "testhost/record_word_info.h"
#include "runtime/thread_context.h"
#include "testhost/host.h"
#include "testhost/loader.h"

using namespace kzo::testhost;

namespace {

uintptr_t addr(uint32_t w) { return static_cast<uintptr_t>(w); }

TEST(Registration, HandsTheRecordToTheHostOnceAtLoad) {
  const LoadedLibrary& lib = library();
  EXPECT_EQ(registration_count(), 1u);
  EXPECT_NE(lib.record, nullptr);
  // The record lives in the library's writable data.
  Dl_info info{};
  // dladdr returns zero on failure, the reverse of most C calls, hence the check against 0. On
  // success dli_fbase is the load base of the object that holds the address, so a record in the
  // host's own memory would fail the comparison below.
  ASSERT_NE(dladdr(lib.record, &info), 0);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(info.dli_fbase), lib.base);
}

TEST(Registration, TheOnlyInitialiserIsRegisterWithHost) {
  const LoadedLibrary& lib = library();
  struct link_map* map = nullptr;
  ASSERT_EQ(dlinfo(lib.handle, RTLD_DI_LINKMAP, &map), 0);
  uintptr_t array = 0, bytes = 0;
  // The dynamic section has no length field and ends at the DT_NULL entry. The address and size
  // tags may come in either order, so both are collected before either is used.
  for (const ElfW(Dyn)* d = map->l_ld; d->d_tag != DT_NULL; ++d) {
    if (d->d_tag == DT_INIT_ARRAY) array = d->d_un.d_ptr;
    if (d->d_tag == DT_INIT_ARRAYSZ) bytes = d->d_un.d_val;
    EXPECT_NE(d->d_tag, DT_INIT) << "no legacy initialiser";
  }
  // Four bytes are exactly one 32-bit function pointer; a second initialiser would make it 8. The
  // entry is read next, so a mismatch has to stop the test here.
  ASSERT_EQ(bytes, 4u);
  // d_ptr of DT_INIT_ARRAY is not adjusted by the loader: add the load address.
  uintptr_t entry = *reinterpret_cast<const uint32_t*>(lib.base + array);
  EXPECT_EQ(entry, internal_symbol("register_with_host"));
}

TEST(Registration, ThreadContextIsEmptyUntilTheHostInstallsIt) {
  const LoadedLibrary& lib = library();
  EXPECT_EQ(lib.getter_at_load, 0u);
  EXPECT_EQ(lib.key_at_load, 0u);
}

uint8_t* getter_a(uint32_t) { return nullptr; }
uint8_t* getter_b(uint32_t) { return nullptr; }

// The middle call stores a key of 0, which shows that zero is written like any other value. The
// last call must stay last: the library is shared by the whole process, and this leaves it with
// the test host's getter and key.
TEST(Registration, SetThreadContextReplacesBothValues) {
  const LoadedLibrary& lib = library();
  auto set = lib.entry<void (*)(ThreadContextGetter, uint32_t)>(kzo::word_set_thread_context);
  auto* getter = reinterpret_cast<uint32_t*>(internal_symbol("thread_context_getter"));
  auto* key = reinterpret_cast<uint32_t*>(internal_symbol("thread_context_key"));
  ASSERT_TRUE(getter && key);
  set(getter_a, 0x11111111);
  EXPECT_EQ(*getter, reinterpret_cast<uintptr_t>(&getter_a));
  EXPECT_EQ(*key, 0x11111111u);
  set(getter_b, 0);
  EXPECT_EQ(*getter, reinterpret_cast<uintptr_t>(&getter_b));
  EXPECT_EQ(*key, 0u);
  set(testhost_thread_context, kThreadContextKey);
  EXPECT_EQ(*getter, reinterpret_cast<uintptr_t>(&testhost_thread_context));
  EXPECT_EQ(*key, kThreadContextKey);
}

// End of the library's highest loaded segment, from its program headers.
uintptr_t loaded_end() {
  // The base picks out the library during the walk and end collects the maximum. If no object
  // matches, the result stays 0.
  struct Found { uintptr_t base, end; } found{library().base, 0};
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) {
        auto* f = static_cast<Found*>(data);
        // Returning 0 moves the walk on to the next loaded object; the nonzero return after the
        // match ends it.
        if (info->dlpi_addr != f->base) return 0;
        // The maximum uses p_memsz, not the size in the file, so zero-initialised data at the end
        // of a segment counts too.
        for (int i = 0; i < info->dlpi_phnum; ++i)
          if (info->dlpi_phdr[i].p_type == PT_LOAD)
            f->end = std::max<uintptr_t>(f->end, info->dlpi_addr + info->dlpi_phdr[i].p_vaddr +
                                                     info->dlpi_phdr[i].p_memsz);
        return 1;
      },
      &found);
  return found.end;
}

TEST(InterfaceRecord, EveryWordPointsInsideTheImage) {
  const LoadedLibrary& lib = library();
  uintptr_t end = lib.base + lib.entry<uint32_t (*)()>(kzo::word_image_size)();
  for (unsigned n = 0; n < KZO_RECORD_WORDS; ++n) {
    SCOPED_TRACE(kzo::record_word_info[n].label);
    EXPECT_NE(lib.word(n), 0u) << "word " << n;
    EXPECT_GE(addr(lib.word(n)), lib.base) << "word " << n;
    EXPECT_LT(addr(lib.word(n)), end) << "word " << n;
  }
}

TEST(InterfaceRecord, WordsNotBuiltYetPointToTheirOwnTraps) {
  const LoadedLibrary& lib = library();
  std::string traps;
  for (const auto& w : kzo::record_word_info) {
    bool trap = is_trap(addr(lib.word(w.number)), w.number);
    // Fails in both directions: a built word that still leads to its trap, and an unbuilt word
    // that leads anywhere else, including the trap of another number.
    EXPECT_EQ(trap, !w.built) << "word " << w.number << " " << w.label;
    if (trap) traps += " " + std::to_string(w.number);
  }
  printf("words still pointing to traps:%s\n", traps.c_str());
}

sigjmp_buf g_trap_jump;
volatile uint32_t g_trap_eax;
// Takes EAX from the interrupted context, then jumps out, since a plain return would resume at the
// same illegal instruction and raise SIGILL again.
void on_sigill(int, siginfo_t*, void* context) {
  g_trap_eax = static_cast<ucontext_t*>(context)->uc_mcontext.gregs[REG_EAX];
  siglongjmp(g_trap_jump, 1);
}

TEST(InterfaceRecord, CallingATrapStopsWithTheWordNumber) {
  const LoadedLibrary& lib = library();
  struct sigaction sa {}, old{};
  sa.sa_sigaction = on_sigill;
  sa.sa_flags = SA_SIGINFO;
  sigaction(SIGILL, &sa, &old);
  int tried = 0;
  for (const auto& w : kzo::record_word_info) {
    if (w.built) continue;
    // Reset for each word, so a number left by the previous trap cannot pass for this one.
    g_trap_eax = 0xffffffff;
    // The second argument saves the signal mask. SIGILL is blocked while its handler runs, and
    // without restoring the mask on the jump the next trap would kill the process.
    if (sigsetjmp(g_trap_jump, 1) == 0) {
      lib.entry<void (*)()>(w.number)();
      ADD_FAILURE() << "trap of word " << w.number << " returned";
    }
    EXPECT_EQ(g_trap_eax, w.number);
    ++tried;
  }
  sigaction(SIGILL, &old, nullptr);
  printf("%d traps raised SIGILL with their word number\n", tried);
}

TEST(InterfaceRecord, SharedWordsNameTheSameAddress) {
  const LoadedLibrary& lib = library();
  for (auto [a, b] : {std::pair{30u, 60u}, {63u, 64u}}) {
    // An unbuilt word points to a trap of its own, so the two addresses can agree only once both
    // are built.
    if (kzo::record_word_info[a].built && kzo::record_word_info[b].built)
      EXPECT_EQ(lib.word(a), lib.word(b));
  }
}

TEST(InterfaceRecord, ArmInstructionWordsAreAdjacentWithSvc10First) {
  const LoadedLibrary& lib = library();
  auto* svc2 = reinterpret_cast<const uint32_t*>(addr(lib.word(kzo::word_svc_2_insn)));
  auto* svc10 = reinterpret_cast<const uint32_t*>(addr(lib.word(kzo::word_svc_10_insn)));
  // In an ARM SVC instruction the low 24 bits hold the immediate: 2 here, 0x0A for 10 below.
  EXPECT_EQ(*svc2, 0xEF000002u);
  EXPECT_EQ(*svc10, 0xEF00000Au);
  EXPECT_EQ(svc10 + 1, svc2);
}

TEST(InterfaceRecord, ExclusiveTablesAreZeroAndSized) {
  const LoadedLibrary& lib = library();
  auto* locks = reinterpret_cast<const uint8_t*>(addr(lib.word(kzo::word_ExclusiveLockArray)));
  auto* monitor = reinterpret_cast<const uint8_t*>(addr(lib.word(kzo::word_ExclusiveMonitorTable)));
  // The two tables do not overlap and are zero at load (their sizes restated
  // here on purpose: 256 entries of 4 and of 24 bytes).
  EXPECT_TRUE(monitor >= locks + 1024 || locks >= monitor + 6144);
  // This reads live memory, so it also relies on no earlier test in the process having left an
  // entry behind.
  for (int i = 0; i < 1024; ++i) ASSERT_EQ(locks[i], 0) << i;
  for (int i = 0; i < 6144; ++i) ASSERT_EQ(monitor[i], 0) << i;
  EXPECT_EQ(reinterpret_cast<uintptr_t>(locks) % 4, 0u);
}

TEST(InterfaceRecord, BuildIdentifierIsSixtyFourHexDigitsWithoutTerminator) {
  const LoadedLibrary& lib = library();
  const char* id = reinterpret_cast<const char*>(addr(lib.word(kzo::word_build_identifier)));
  for (int i = 0; i < 64; ++i)
    EXPECT_TRUE((id[i] >= '0' && id[i] <= '9') || (id[i] >= 'a' && id[i] <= 'f')) << i;
  EXPECT_NE(id[64], '\0');
  // The version text follows directly.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(id + 64), internal_symbol("kzo_version_text"));
  // The prefix is 9 characters long, so the length check after it requires at least one character
  // of actual version text.
  EXPECT_EQ(strncmp(id + 64, "version: ", 9), 0);
  EXPECT_GT(strlen(id + 64), 9u);
}

TEST(ImageSize, CoversTheImageInWholePages) {
  const LoadedLibrary& lib = library();
  uint32_t size = lib.entry<uint32_t (*)()>(kzo::word_image_size)();
  EXPECT_EQ(size % 4096, 0u);
  uintptr_t end = internal_symbol("_end");
  ASSERT_NE(end, 0u);
  EXPECT_EQ(end, loaded_end());
  EXPECT_GE(lib.base + size, end);
  // Together with the check above, the size must be the smallest whole number of pages: an _end at
  // offset 0x5010 needs 0x6000, and one at exactly 0x5000 needs 0x5000.
  EXPECT_LT(lib.base + size, end + 4096);
  EXPECT_EQ(size, lib.entry<uint32_t (*)()>(kzo::word_image_size)());
}

}  // namespace

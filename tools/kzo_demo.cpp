// kzo-demo: loads libkzo.so the way the translator host does (through the
// stand-in host) and prints a report of what the library hands over.
// Usage: kzo-demo [path/to/libkzo.so]   (default: libkzo.so beside this program)
#include <elf.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "demo/scenario.h"
#include "testhost/record_word_info.h"
#include "testhost/host.h"
#include "testhost/loader.h"

using namespace kzo::testhost;

// The head is a function-local static, so it is initialized on first use, whichever file's
// Register constructor runs first; a plain global would depend on initialization order across
// files. Returning a reference lets Register push its scenario in front.
kzo::demo::Scenario*& kzo::demo::scenarios() {
  static Scenario* head = nullptr;
  return head;
}

namespace {

// Replaces the last component of the program's own path: /opt/kzo/kzo-demo gives
// /opt/kzo/libkzo.so. If the link cannot be read, the bare name is returned.
std::string beside_this_program(const char* name) {
  char self[4096];
  // readlink does not terminate its result, so one byte is kept free for the zero written below.
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return name;
  self[n] = 0;
  std::string dir(self);
  return dir.substr(0, dir.rfind('/') + 1) + name;
}

// The demo refuses anything that is not an i386 shared object before the
// dynamic loader sees it, so that a wrong file gives a plain message.
bool looks_like_the_library(const std::string& path, std::string* why) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return *why = "no such file or not readable", false;
  Elf32_Ehdr eh{};
  in.read(reinterpret_cast<char*>(&eh), sizeof eh);
  // A file shorter than the header fails the count test, so the fields below are examined only
  // after a full read.
  if (in.gcount() != sizeof eh || memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0)
    return *why = "not an ELF file", false;
  // The identification bytes have the same layout in both ELF classes, so a 64-bit file is
  // recognized here although it was read into the 32-bit header.
  if (eh.e_ident[EI_CLASS] != ELFCLASS32 || eh.e_machine != EM_386)
    return *why = "not a 32-bit x86 ELF file", false;
  if (eh.e_type != ET_DYN) return *why = "not a shared object", false;
  return true;
}

void report_record(const LoadedLibrary& lib) {
  printf("InterfaceRecord at 0x%08x (load address 0x%08x)\n",
         static_cast<unsigned>(reinterpret_cast<uintptr_t>(lib.record)),
         static_cast<unsigned>(lib.base));
  printf("  word  %-28s %-10s %s\n", "name", "address", "state");
  std::vector<unsigned> traps;
  for (const auto& w : kzo::record_word_info) {
    uint32_t a = lib.word(w.number);
    bool trap = is_trap(a, w.number);
    if (trap) traps.push_back(w.number);
    printf("  %4u  %-28s 0x%08x %s\n", w.number, w.label, a, trap ? "trap" : "built");
  }
  if (traps.empty()) {
    printf("\nAll %u words are built; none points to its trap.\n", KZO_RECORD_WORDS);
    return;
  }
  printf("\n%zu of %u words are built; %zu still point to their traps:\n", KZO_RECORD_WORDS - traps.size(),
         KZO_RECORD_WORDS, traps.size());
  // Ranges keep the list readable.
  for (size_t i = 0; i < traps.size();) {
    size_t j = i;
    while (j + 1 < traps.size() && traps[j + 1] == traps[j] + 1) ++j;
    if (i == j) printf("  %u\n", traps[i]);
    else printf("  %u-%u\n", traps[i], traps[j]);
    i = j + 1;
  }
}

}  // namespace

const char kUsage[] =
    "Usage: kzo-demo [LIBKZO.so]\n"
    "Loads the library (default: libkzo.so beside this program) through the stand-in host\n"
    "the way the translator host does, prints its build identifier and the word map of its\n"
    "InterfaceRecord, and runs one scenario per subsystem (tools/demo/). Exit status 0 when\n"
    "every scenario worked, 1 when one did not, 2 when the file cannot be used.\n";

int main(int argc, char** argv) {
  if (argc > 1 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
    fputs(kUsage, stdout);
    return 0;
  }
  if (argc > 1 && argv[1][0] == '-') {
    fprintf(stderr, "kzo-demo: unknown option %s (see --help)\n", argv[1]);
    return 2;
  }
  if (argc > 2) {
    fprintf(stderr, "kzo-demo: expects at most one argument, the library's path (see --help)\n");
    return 2;
  }
  std::string path = argc > 1 ? argv[1] : beside_this_program("libkzo.so");
  std::string why;
  if (!looks_like_the_library(path, &why)) {
    fprintf(stderr, "kzo-demo: %s: %s\n", path.c_str(), why.c_str());
    return 2;
  }
  const LoadedLibrary* lib = load_library(path, &why);
  if (!lib) {
    fprintf(stderr, "kzo-demo: %s: cannot load: %s\n", path.c_str(), why.c_str());
    return 2;
  }
  printf("libkzo demo: %s\n\n", path.c_str());
  printf("Registration: s_000001 called %u time(s) with the record\n", registration_count());

  auto image_size = lib->entry<uint32_t (*)()>(kzo::word_image_size);
  printf("Image size: %u bytes (%u pages)\n", image_size(), image_size() / 4096);
  const char* id = reinterpret_cast<const char*>(static_cast<uintptr_t>(lib->word(kzo::word_build_identifier)));
  printf("Build identifier: %.64s\n", id);
  if (uintptr_t v = internal_symbol("kzo_version_text"))
    printf("Version text: %s\n", reinterpret_cast<const char*>(v));
  const uint32_t* svc2 = reinterpret_cast<const uint32_t*>(static_cast<uintptr_t>(lib->word(kzo::word_svc_2_insn)));
  const uint32_t* svc10 = reinterpret_cast<const uint32_t*>(static_cast<uintptr_t>(lib->word(kzo::word_svc_10_insn)));
  printf("ARM words: word 0 -> 0x%08x (SVC #2), word 1 -> 0x%08x (SVC #10)\n\n", *svc2, *svc10);
  report_record(*lib);

  std::vector<kzo::demo::Scenario*> list;
  for (auto* s = kzo::demo::scenarios(); s; s = s->next) list.push_back(s);
  std::sort(list.begin(), list.end(), [](auto* a, auto* b) { return a->order < b->order; });
  int failed = 0;
  for (auto* s : list) {
    printf("\n== %s ==\n", s->title);
    if (!s->run(*lib)) {
      printf("!! %s: did not work\n", s->title);
      ++failed;
    }
  }
  return failed ? 1 : 0;
}

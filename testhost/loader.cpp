/*
 * Loads the library once per process and prepares it for tests. The first successful load fills
 * g_lib and, from the symbol table in the file on disk, a map from names to run-time addresses.
 * The two thread-context globals are read through that map before word 9 of the record is called,
 * because that call overwrites them. A mutex covers the load, and internal_symbol goes through
 * library() first so that the map is filled before it is searched.
 */
#include "testhost/loader.h"

#include <dlfcn.h>
#include <elf.h>
#include <link.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <vector>

#include "runtime/thread_context.h"
#include "testhost/host.h"

#ifndef KZO_LIBRARY_PATH
#define KZO_LIBRARY_PATH "libkzo.so"
#endif

namespace kzo::testhost {
namespace {

LoadedLibrary g_lib;
std::mutex g_mutex;
std::map<std::string, uintptr_t> g_symbols;

// Reads the file rather than memory, because .symtab is not part of the loaded image. Undefined
// and unnamed entries are skipped, and when local symbols share a name the last one wins.
bool read_symbols(const std::string& path, uintptr_t base, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (data.size() < sizeof(Elf32_Ehdr)) return *error = "cannot read " + path, false;
  auto* eh = reinterpret_cast<const Elf32_Ehdr*>(data.data());
  auto* sh = reinterpret_cast<const Elf32_Shdr*>(data.data() + eh->e_shoff);
  for (int i = 0; i < eh->e_shnum; ++i) {
    if (sh[i].sh_type != SHT_SYMTAB) continue;
    auto* syms = reinterpret_cast<const Elf32_Sym*>(data.data() + sh[i].sh_offset);
    // The sh_link field of a symbol table is the index of the section holding its names.
    const char* names = data.data() + sh[sh[i].sh_link].sh_offset;
    for (size_t k = 0; k < sh[i].sh_size / sizeof(Elf32_Sym); ++k)
      if (syms[k].st_shndx != SHN_UNDEF && syms[k].st_name)
        g_symbols[names + syms[k].st_name] = base + syms[k].st_value;
  }
  return true;
}

}  // namespace

std::string default_library_path() {
  const char* env = getenv("KZO_LIBRARY");
  return env && *env ? env : KZO_LIBRARY_PATH;
}

const LoadedLibrary* load_library(const std::string& path, std::string* error) {
  std::lock_guard<std::mutex> lock(g_mutex);
  // Once the library is loaded, the path argument no longer matters.
  if (g_lib.handle) return &g_lib;
  uint32_t before = registration_count();
  void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!h) return *error = dlerror(), nullptr;
  // Constructors run inside dlopen, so the registration must already show here as a count exactly
  // one higher.
  if (registration_count() != before + 1) {
    *error = "the library did not register exactly once through s_000001";
    return nullptr;
  }
  struct link_map* map = nullptr;
  dlinfo(h, RTLD_DI_LINKMAP, &map);
  g_lib.handle = h;
  g_lib.record = registered_record();
  g_lib.base = map->l_addr;
  g_lib.path = path;
  if (!read_symbols(path, g_lib.base, error)) return nullptr;
  auto read_global = [](const char* name) {
    auto it = g_symbols.find(name);
    // A missing symbol reads as 0xffffffff, which a test can tell from a global that is still
    // zero.
    return it == g_symbols.end() ? 0xffffffffu : *reinterpret_cast<const uint32_t*>(it->second);
  };
  g_lib.getter_at_load = read_global("thread_context_getter");
  g_lib.key_at_load = read_global("thread_context_key");
  auto set_context = g_lib.entry<void (*)(ThreadContextGetter, uint32_t)>(9);
  set_context(testhost_thread_context, kThreadContextKey);
  return &g_lib;
}

const LoadedLibrary& library() {
  std::string error;
  const LoadedLibrary* lib = load_library(default_library_path(), &error);
  if (!lib) {
    fprintf(stderr, "cannot load %s: %s\n", default_library_path().c_str(), error.c_str());
    abort();
  }
  return *lib;
}

uintptr_t internal_symbol(const char* name) {
  library();
  auto it = g_symbols.find(name);
  return it == g_symbols.end() ? 0 : it->second;
}

// Matches seven bytes: mov eax, imm32 (b8 and a little-endian word), then ud2 (0f 0b). For word 9
// that is b8 09 00 00 00 0f 0b. The immediate is unaligned, hence memcpy.
bool is_trap(uintptr_t address, unsigned word) {
  const uint8_t* p = reinterpret_cast<const uint8_t*>(address);
  uint32_t n;
  memcpy(&n, p + 1, 4);
  return p[0] == 0xb8 && n == word && p[5] == 0x0f && p[6] == 0x0b;
}

}  // namespace kzo::testhost

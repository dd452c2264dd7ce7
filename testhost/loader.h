// Loading libkzo.so the way the host does, for tests, benchmarks and the demo.
#pragma once
#include <stdint.h>

#include <string>

namespace kzo::testhost {

struct LoadedLibrary {
  void* handle = nullptr;
  const uint32_t* record = nullptr;  // as handed to s_000001
  uintptr_t base = 0;                // load address
  std::string path;
  // thread_context_getter and thread_context_key as found right after load,
  // before the loader installed its own.
  uint32_t getter_at_load = 0xffffffffu, key_at_load = 0xffffffffu;

  uint32_t word(unsigned n) const { return record[n]; }
  template <class F>
  F entry(unsigned n) const { return reinterpret_cast<F>(static_cast<uintptr_t>(record[n])); }
};

// Default location of the library under test: $KZO_LIBRARY, else the build's.
std::string default_library_path();

// Loads the library once per process (later calls return the same), checks
// that it registered exactly once, and installs the thread-context getter
// through word 9. On failure returns nullptr and fills *error.
const LoadedLibrary* load_library(const std::string& path, std::string* error);
// Same with the default path; aborts with a message on failure.
const LoadedLibrary& library();

// Address of a symbol of the loaded library found in its own symbol table
// (.symtab), local ones included; 0 when absent. Lets tests reach internal
// routines without the library exporting them.
uintptr_t internal_symbol(const char* name);

// True when the code at `address` is the trap of record word `word`.
bool is_trap(uintptr_t address, unsigned word);

}  // namespace kzo::testhost

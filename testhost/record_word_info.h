// Every InterfaceRecord word with its label, the library symbol it points to
// and whether it is built, for the tests, the benchmarks and the demo. Not
// installed: the symbols and the build state are the library's own business.
#pragma once
#include "kzo/record_words.h"

namespace kzo {

struct RecordWordInfo {
  unsigned number;
  const char* label;
  const char* symbol;
  bool built;  // false while the word points to its trap
};

inline constexpr RecordWordInfo record_word_info[KZO_RECORD_WORDS] = {
#define KZO_WORD(n, label, symbol, state) {n, #label, #symbol, sizeof(#state) == sizeof("BUILT")},
#include "kzo/record_words.def"
#undef KZO_WORD
};

}  // namespace kzo

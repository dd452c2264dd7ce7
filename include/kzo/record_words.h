// Word numbers of the InterfaceRecord (328 words), from record_words.def.
#pragma once

#define KZO_RECORD_WORDS 328

#ifndef __ASSEMBLER__
#include <stdint.h>

namespace kzo {

enum RecordWord : unsigned {
#define KZO_WORD(n, label, symbol, state) word_##label = n,
#include "kzo/record_words.def"
#undef KZO_WORD
};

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
#endif

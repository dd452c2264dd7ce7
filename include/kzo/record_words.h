/* Word numbers of the InterfaceRecord (328 words), from record_words.def.
 * C++ names them kzo::word_<label>, C kzo_word_<label>; the assembler gets
 * the count alone. */
#pragma once

#define KZO_RECORD_WORDS 328

#ifndef __ASSEMBLER__
#ifdef __cplusplus
namespace kzo {

enum RecordWord : unsigned {
#define KZO_WORD(n, label, symbol, state) word_##label = n,
#include "kzo/record_words.def"
#undef KZO_WORD
};

}  // namespace kzo
#else
enum kzo_record_word {
#define KZO_WORD(n, label, symbol, state) kzo_word_##label = n,
#include "kzo/record_words.def"
#undef KZO_WORD
  kzo_record_word_count = KZO_RECORD_WORDS
};
#endif
#endif

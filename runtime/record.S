// The InterfaceRecord: 328 absolute addresses, filled by load-time relocation.
// Every word comes from kzo/record_words.def; a word whose routine is not in
// the library yet points to its own trap (see traps.S).
#include "kzo/record_words.h"

#define KZO_WORD(n, label, symbol, state) KZO_WORD_##state(n, symbol)
#define KZO_WORD_BUILT(n, symbol) .long symbol
#define KZO_WORD_TRAP(n, symbol) .long kzo_trap_##n

        .section .data.rel.InterfaceRecord, "aw"
        .balign 64
        .globl InterfaceRecord
        .hidden InterfaceRecord
        .type InterfaceRecord, @object
InterfaceRecord:
#include "kzo/record_words.def"
        .size InterfaceRecord, . - InterfaceRecord

        .section .note.GNU-stack, "", @progbits

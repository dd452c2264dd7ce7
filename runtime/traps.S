// One trap per record word that has no routine yet. A trap is reachable from
// 32-bit and from 64-bit code: "movl $word, %eax; ud2" has the same encoding
// in both modes, so whoever catches the SIGILL finds the word number in eax.
#include "kzo/record_words.h"

        .macro kzo_trap n
        .globl kzo_trap_\n
        .hidden kzo_trap_\n
        .type kzo_trap_\n, @function
        .balign 8
kzo_trap_\n:
        .byte 0xb8              // movl $\n, %eax
        .long \n
        ud2
        .size kzo_trap_\n, . - kzo_trap_\n
        .endm

#define KZO_WORD(n, label, symbol, state) KZO_WORD_##state(n)
#define KZO_WORD_BUILT(n)
#define KZO_WORD_TRAP(n) kzo_trap n

        .text
#include "kzo/record_words.def"

        .section .note.GNU-stack, "", @progbits

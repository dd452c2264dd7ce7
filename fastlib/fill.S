// memset and bzero in both forms. bzero is memset with the byte fixed to 0
// and no value argument: it loads its arguments and joins the same code.
//
// Narrow: below 32 bytes one of 32 straight-line entries of 4-byte stores;
// otherwise one unaligned vector at dst, aligned 128-byte blocks (prefetched
// from 16 KiB), non-temporal blocks after the first 128 KiB, and a
// 128-entry tail table that finishes at the end address.
// Wide: up to 64 bytes one of 65 straight-line entries of 8-byte stores;
// otherwise a 16-entry head table up to the next multiple of 16, aligned
// 128-byte blocks, non-temporal blocks for fills above 128 KiB, and a
// 176-entry tail table. The 8-byte stores take the pattern from xmm0, the
// shorter ones from edx: a signal taken in 64-bit code of a 32-bit process
// clears the upper halves of rax-rdi, so no 64-bit value may live there.
#include "fastlib/fl_asm.h"

        .text

// Size classes (bytes).
#define FILL32_SMALL 32         // below: straight-line entries
#define FILL32_TAIL 128         // below (after alignment): the tail table
#define FILL32_PREFETCH 16384   // from here the blocks prefetch ahead
#define FILL32_CACHED 131072    // the part of a larger fill stored through the caches
#define FILL64_SMALL 64         // up to here: straight-line entries
#define FILL64_TAIL 176         // below (after the head): the tail table
#define FILL64_STREAM 131072    // above: non-temporal blocks
#define FILL_PREFETCH1 896      // prefetch distances of the narrow blocks
#define FILL_PREFETCH2 960

// One store of the pattern: xmm0 for 16 bytes, edx for 4 and fewer; 8 bytes
// are two stores of edx in narrow code and one of xmm0 in wide code.
        .macro STORE_PATTERN mode, size, off
        .if \size == 16
        movdqa %xmm0, \off(%edi)
        .elseif \size == 8
        .if \mode == 64
        movq %xmm0, \off(%edi)
        .else
        movl %edx, \off(%edi)
        movl %edx, \off+4(%edi)
        .endif
        .elseif \size == 4
        movl %edx, \off(%edi)
        .elseif \size == 2
        movw %dx, \off(%edi)
        .else
        movb %dl, \off(%edi)
        .endif
        .endm

// ---------------------------------------------------------------- narrow
        .code32

        .macro STORE32 size, off
        STORE_PATTERN 32, \size, \off
        .endm

        .macro LEAVE_FILL32
        movl 8(%esp), %eax
        popl %edi
        ret
        .endm

        // k bytes from (%edi): k/4 words and a 1- to 3-byte end.
        .macro SMALL32 k
        .p2align 3
fill32s_\k:
        FL_PIECES STORE32, \k, 0, 4
        LEAVE_FILL32
        .endm

        // k bytes ending at (%edi): aligned vectors, then 8-, 4-, 2-, 1-byte
        // stores of the remainder.
        .macro TAIL32 k
        .p2align 3
fill32t_\k:
        FL_PIECES STORE32, \k, -\k, 16
        LEAVE_FILL32
        .endm

        FL_ENTRIES SMALL32, FILL32_SMALL
        FL_ENTRIES TAIL32, FILL32_TAIL
        FL_TABLE fill32s_table, fill32s_, FILL32_SMALL
        FL_TABLE fill32t_table, fill32t_, FILL32_TAIL

        .macro BLOCK128 store, pf1=0, pf2=0
        .if \pf1
        prefetcht0 \pf1(%edi)
        prefetcht0 \pf2(%edi)
        .endif
        .set off, 0
        .rept 8
        \store %xmm0, off(%edi)
        .set off, off + 16
        .endr
        addl $128, %edi
        subl $128, %ecx
        .endm

FL_FUNC bzero_32
        pushl %edi
        movl 8(%esp), %edi
        movl 12(%esp), %ecx
        xorl %edx, %edx
        jmp .Lf32_body
FL_END bzero_32

FL_FUNC memset_32
        pushl %edi
        movl 8(%esp), %edi
        movzbl 12(%esp), %edx
        imull $0x01010101, %edx, %edx
        movl 16(%esp), %ecx
.Lf32_body:
        cmpl $FILL32_SMALL, %ecx
        jae 1f
        FL_JUMP 32, fill32s_table, ecx, a
1:      movd %edx, %xmm0
        pshufd $0, %xmm0, %xmm0
        testl $15, %edi
        jz 2f
        movdqu %xmm0, (%edi)
        movl %edi, %eax
        andl $15, %eax
        subl $16, %eax
        subl %eax, %edi                 // to the next multiple of 16
        addl %eax, %ecx
2:      cmpl $FILL32_TAIL, %ecx
        jb .Lf32_tail
        cmpl $FILL32_PREFETCH, %ecx
        jae 4f
        .p2align 4
3:      BLOCK128 movdqa
        cmpl $128, %ecx
        jae 3b
        jmp .Lf32_tail
4:      cmpl $FILL32_CACHED, %ecx
        jae 6f
        .p2align 4
5:      BLOCK128 movdqa, FILL_PREFETCH1, FILL_PREFETCH2
        cmpl $128, %ecx
        jae 5b
        jmp .Lf32_tail
        // The first 128 KiB through the caches, the rest streamed.
6:      movl $FILL32_CACHED / 128, %eax
        .p2align 4
7:      BLOCK128 movdqa, FILL_PREFETCH1, FILL_PREFETCH2
        decl %eax
        jnz 7b
        cmpl $128, %ecx
        jb .Lf32_tail
        .p2align 4
8:      BLOCK128 movntdq
        cmpl $128, %ecx
        jae 8b
        sfence
.Lf32_tail:
        addl %ecx, %edi
        FL_JUMP 32, fill32t_table, ecx, a
FL_END memset_32

// ---------------------------------------------------------------- wide
        .code64

        .macro STORE64 size, off
        STORE_PATTERN 64, \size, \off
        .endm

        // k bytes from (%edi) as k/8 quadwords and a 1- to 7-byte end.
        .macro SMALL64 k
        .p2align 3
fill64s_\k:
        FL_PIECES STORE64, \k, 0, 8
        FL_LEAVE 64, si, di
        .endm

        // h bytes from (%edi) with 1-, 2-, 4- and 8-byte stores, smallest
        // first, so that each lands aligned.
        .macro HEAD64 h
        .p2align 3
fill64h_\h:
        FL_PIECES STORE64, \h, 0, 8, up
        jmp .Lf64_headed
        .endm

        // k bytes ending at (%edi): aligned vectors, then 8-, 4-, 2-, 1-byte.
        .macro TAIL64 k
        .p2align 3
fill64t_\k:
        FL_PIECES STORE64, \k, -\k, 16
        FL_LEAVE 64, si, di
        .endm

        FL_ENTRIES SMALL64, FILL64_SMALL + 1
        FL_ENTRIES HEAD64, 16
        FL_ENTRIES TAIL64, FILL64_TAIL
        FL_TABLE fill64s_table, fill64s_, FILL64_SMALL + 1
        FL_TABLE fill64h_table, fill64h_, 16
        FL_TABLE fill64t_table, fill64t_, FILL64_TAIL

FL_FUNC bzero_64
        pushq %rdi
        pushq %rsi
        movl 24(%esp), %edi
        movl 28(%esp), %ecx
        xorl %edx, %edx
        pxor %xmm0, %xmm0
        jmp .Lf64_body
FL_END bzero_64

FL_FUNC memset_64
        pushq %rdi
        pushq %rsi
        movl 24(%esp), %edi
        movzbl 28(%esp), %edx
        imull $0x01010101, %edx, %edx
        movd %edx, %xmm0
        pshufd $0, %xmm0, %xmm0
        movl 32(%esp), %ecx
.Lf64_body:
        movl %edi, %eax                 // the result, also for bzero
        cmpl $1, %ecx
        jne 1f
        movb %dl, (%edi)
        FL_LEAVE 64, si, di
1:      cmpl $FILL64_SMALL, %ecx
        ja 2f
        FL_JUMP_REG 64, fill64s_table, ecx, esi, rsi
2:      movl %edi, %esi
        negl %esi
        andl $15, %esi                  // (16 - dst mod 16) mod 16
        subl %esi, %ecx
        FL_JUMP_REG 64, fill64h_table, esi, eax, rax
.Lf64_headed:
        movl %edi, %eax
        movl %edi, %esi
        negl %esi
        andl $15, %esi
        addl %esi, %edi
        cmpl $FILL64_TAIL, %ecx
        jb .Lf64_tail
        cmpl $FILL64_STREAM, %ecx
        ja 4f
        .p2align 4
3:      BLOCK128 movdqa
        cmpl $128, %ecx
        jae 3b
        jmp .Lf64_tail
        .p2align 4
4:      BLOCK128 movntdq
        cmpl $128, %ecx
        jae 4b
        sfence
.Lf64_tail:
        addl %ecx, %edi
        FL_JUMP_REG 64, fill64t_table, ecx, esi, rsi
FL_END memset_64
        .code32

        .section .note.GNU-stack, "", @progbits

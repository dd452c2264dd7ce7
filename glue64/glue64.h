// Assembler pieces of the glue between 64-bit translated code and the rest
// of the library.
//
// 64-bit translated code keeps guest r0..r7 in r8d..r15d, guest r11 in esi,
// guest lr in edi, the guest sp in esp and the ThreadRecord in rbp. Leaving
// 64-bit code stores those registers into their home slots in the record;
// coming back reloads them from there.
//
// A signal taken in the 64-bit code segment returns with the upper halves
// of rax, rcx, rdx, rbx, rsp, rbp, rsi and rdi cleared. The glue therefore
// keeps only 32-bit values in those registers (addresses are below 4 GiB),
// and where one 8-byte value has to pass through one of them it checks the
// result so that a cleared half can only cost time, never a wrong jump.
#pragma once
#include "kzo/thread_record.h"

// FarPointerTable: four header words, then 8-byte far pointers.
#define FPT_HEADER_BYTES 16
#define FPT_ENTRY(k) (FarPointerTable + FPT_HEADER_BYTES + 8 * (k))
#define FPT_HOST_ENTRIES 22     // entries 0..21: host-entry landings
#define FPT_CALL 22             // 32-bit call landing of call_32_from_64
#define FPT_RETURN 23           // 64-bit return landing
#define FPT_MISS 24             // lookup-miss landing
#define FPT_REASON_FIRST 25     // reason-code landings, in REASON_CODES order
#define FPT_ENTRIES 33

// Size of one host-bound exit and of one reason-code exit.
#define HOST_EXIT_SLOT 68
#define REASON_EXIT_SLOT 64

// Host entries s_000020.. are host entry 20 + k of exit k.
#define HOST_ENTRY_FIRST 20

        // The reason codes in the order of their landings (FarPointerTable
        // entries 25, 26, ...); `m` is invoked as `m code, entry`.
        .macro REASON_CODES m
        \m 1, 25
        \m 10, 26
        \m 15, 27
        \m 13, 28
        \m 14, 29
        \m 12, 30
        \m 9, 31
        \m 0, 32
        .endm

        // Guest registers held in registers, to and from their home slots.
        .macro SPILL_GUEST
        movl %r8d, TR_HOME_SLOT(0)(%rbp)
        movl %r9d, TR_HOME_SLOT(1)(%rbp)
        movl %r10d, TR_HOME_SLOT(2)(%rbp)
        movl %r11d, TR_HOME_SLOT(3)(%rbp)
        movl %r12d, TR_HOME_SLOT(4)(%rbp)
        movl %r13d, TR_HOME_SLOT(5)(%rbp)
        movl %r14d, TR_HOME_SLOT(6)(%rbp)
        movl %r15d, TR_HOME_SLOT(7)(%rbp)
        movl %esi, TR_HOME_SLOT(11)(%rbp)
        movl %edi, TR_HOME_LR(%rbp)
        .endm

        .macro RELOAD_GUEST
        movl TR_HOME_SLOT(0)(%rbp), %r8d
        movl TR_HOME_SLOT(1)(%rbp), %r9d
        movl TR_HOME_SLOT(2)(%rbp), %r10d
        movl TR_HOME_SLOT(3)(%rbp), %r11d
        movl TR_HOME_SLOT(4)(%rbp), %r12d
        movl TR_HOME_SLOT(5)(%rbp), %r13d
        movl TR_HOME_SLOT(6)(%rbp), %r14d
        movl TR_HOME_SLOT(7)(%rbp), %r15d
        movl TR_HOME_SLOT(11)(%rbp), %esi
        movl TR_HOME_LR(%rbp), %edi
        .endm

        // Far jump through FarPointerTable entry k, addressed from rip.
        .macro FAR_JUMP k
        ljmpl *FPT_ENTRY(\k)(%rip)
        .endm

        // Start and end of a hidden global symbol.
        .macro GLUE_FUNC name
        .globl \name
        .hidden \name
        .type \name, @function
\name:
        .endm
        .macro GLUE_LABEL name
        .globl \name
        .hidden \name
\name:
        .endm
        .macro GLUE_END name
        .size \name, . - \name
        .endm

        // 32-bit: ecx = the library's import-table (GOT) base.
        .macro GOT_BASE_ECX
        call fl_pc_thunk_cx
        addl $_GLOBAL_OFFSET_TABLE_, %ecx
        .endm

// Guest-pc-to-translated-code lookup for 64-bit translated code.
//
// Jumped to (never called) with the guest pc in its home slot (word 30) or
// in ecx (word 31). Probes the per-thread two-way cache in the ThreadRecord
// (set = pc bits 2..10), then the host's shared table (set = pc bits
// 2..15), and jumps to the translated code found; a hit in the shared table
// is copied into the per-thread cache first. Uses rbx, rcx and rdx only,
// and neither the stack nor a call. When both miss, the thread leaves for
// the host through the lookup-miss exit.
//
// An entry is read with one 8-byte load (pc in the low word, code address
// in the high word) and split in rdx. A signal taken between the load and
// the split clears the upper half of rdx, so a target that reads as zero is
// never jumped to: in the per-thread cache it counts as no hit (the probe
// goes on, and the shared table rewrites the entry), after a shared-table
// hit it takes the miss path. The same signal may leave a per-thread entry
// with a zero code address behind (written from rdx or rcx after their
// upper halves were cleared); such an entry reads as zero, too.
#include "glue64/glue64.h"

#define THREAD_SET_MASK 0x7fc      // pc bits 2..10, times 4
#define SHARED_SET_MASK 0xfffc     // pc bits 2..15, times 4

        // Per-thread probe of the pc in ecx; on no hit go on at `next`.
        .macro THREAD_PROBE next
        movl %ecx, %ebx
        andl $THREAD_SET_MASK, %ebx
        movq TR_LOOKUP_CACHE(%rbp,%rbx,4), %rdx
        cmpl %ecx, %edx
        jne 1f
        shrq $32, %rdx
        jz 1f
        jmp *%rdx
1:      movq TR_LOOKUP_CACHE+8(%rbp,%rbx,4), %rdx
        cmpl %ecx, %edx
        jne \next
        shrq $32, %rdx
        jz \next
        jmp *%rdx
        .endm

        .text
        .code64
        .balign 64
GLUE_FUNC lookup_from_home_slot_64
        movl TR_HOME_PC(%rbp), %ecx
        THREAD_PROBE .Lshared_probe
GLUE_END lookup_from_home_slot_64

        .balign 16
GLUE_FUNC lookup_from_ecx_64
        THREAD_PROBE .Lstore_pc
.Lstore_pc:
        movl %ecx, TR_HOME_PC(%rbp)

        // From here on the pc is in its home slot as well as in ecx.
.Lshared_probe:
        movl %ecx, %ebx
        andl $SHARED_SET_MASK, %ebx
        shll $2, %ebx
        addl TR_SHARED_LOOKUP(%rbp), %ebx
        movq (%rbx), %rdx
        cmpl %ecx, %edx
        jne .Lshared_way1
        // Way 0: copy the entry into way 0 of the per-thread set.
        andl $THREAD_SET_MASK, %ecx
        movq %rdx, TR_LOOKUP_CACHE(%rbp,%rcx,4)
        shrq $32, %rdx
        jz .Lmiss
        jmp *%rdx

.Lshared_way1:
        movq 8(%rbx), %rdx
        cmpl %ecx, %edx
        jne .Lmiss
        // Way 1: per-thread way 0 moves to way 1, the entry goes to way 0.
        andl $THREAD_SET_MASK, %ecx
        leal TR_LOOKUP_CACHE(%rbp,%rcx,4), %ebx
        movq (%rbx), %rcx
        movq %rcx, 8(%rbx)
        movq %rdx, (%rbx)
        shrq $32, %rdx
        jz .Lmiss
        jmp *%rdx

.Lmiss:
        SPILL_GUEST
        FAR_JUMP FPT_MISS
GLUE_END lookup_from_ecx_64
GLUE_LABEL lookup_code_end
        .code32

        .section .note.GNU-stack, "", @progbits

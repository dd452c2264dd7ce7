// memcmp, strcmp and strncmp in both forms, from one body per operation.
//
// The comparison moves 16 bytes per step with unaligned loads, but only in
// page runs: from the current positions p1, p2 the run covers
// 4096 - max(p1 mod 4096, p2 mod 4096) bytes (bounded: no more than remain),
// so no load reaches a page the comparison might not need. Bytes of a run
// that do not fill a 16-byte step are compared one at a time up to the page
// boundary. Bounded comparisons finish the last few bytes one at a time
// (memcmp up to 18, strncmp up to 20), and so do calls with fewer bytes.
//
// Registers: esi = s1 position, edi = s2 position, edx = bytes remaining
// (bounded kinds), ebx = steps left in the run, xmm7 = zero.
// The result is s1[i] - s2[i] at the deciding position, as unsigned bytes.
#include "fastlib/fl_asm.h"

#define KIND_MEM 0
#define KIND_STR 1
#define KIND_STRN 2

#define PAGE 4096
#define MEMCMP_BYTE_TAIL 18     // bytes left that memcmp compares one at a time
#define STRNCMP_BYTE_TAIL 20    // the same for strncmp

        // Page room of the current positions, into eax (1..4096); uses ecx.
        .macro PAGE_ROOM
        movl %esi, %eax
        andl $PAGE - 1, %eax
        movl %edi, %ecx
        andl $PAGE - 1, %ecx
        cmpl %eax, %ecx
        cmoval %ecx, %eax
        negl %eax
        addl $PAGE, %eax
        .endm

        // One 16-byte step: the event mask (differences, and for strings also
        // zero bytes of s1) of the block at esi/edi, into ecx. Uses xmm0, xmm1.
        .macro STEP_MASK kind, off
        movdqu \off(%esi), %xmm0
        movdqu \off(%edi), %xmm1
        .if \kind == KIND_MEM
        pcmpeqb %xmm1, %xmm0
        pmovmskb %xmm0, %ecx
        xorl $0xffff, %ecx
        .else
        pcmpeqb %xmm0, %xmm1            // 0xff where equal
        pminub %xmm0, %xmm1             // zero where different or s1 is zero
        pcmpeqb %xmm7, %xmm1
        pmovmskb %xmm1, %ecx
        .endif
        .endm

        // Eight steps at once over the blocks at esi + eax and edi + eax:
        // ZF clear when any of the 128 bytes holds an event. Uses ecx.
        .macro GROUP_TEST kind
        .if \kind == KIND_MEM
        movdqu (%esi, %eax), %xmm0
        movdqu (%edi, %eax), %xmm4
        pcmpeqb %xmm4, %xmm0
        movdqu 16(%esi, %eax), %xmm1
        movdqu 16(%edi, %eax), %xmm5
        pcmpeqb %xmm5, %xmm1
        movdqu 32(%esi, %eax), %xmm2
        movdqu 32(%edi, %eax), %xmm6
        pcmpeqb %xmm6, %xmm2
        movdqu 48(%esi, %eax), %xmm3
        movdqu 48(%edi, %eax), %xmm7
        pcmpeqb %xmm7, %xmm3
        pand %xmm1, %xmm0
        pand %xmm3, %xmm2
        pand %xmm2, %xmm0
        movdqu 64(%esi, %eax), %xmm1
        movdqu 64(%edi, %eax), %xmm4
        pcmpeqb %xmm4, %xmm1
        movdqu 80(%esi, %eax), %xmm2
        movdqu 80(%edi, %eax), %xmm5
        pcmpeqb %xmm5, %xmm2
        movdqu 96(%esi, %eax), %xmm3
        movdqu 96(%edi, %eax), %xmm6
        pcmpeqb %xmm6, %xmm3
        movdqu 112(%esi, %eax), %xmm4
        movdqu 112(%edi, %eax), %xmm7
        pcmpeqb %xmm7, %xmm4
        pand %xmm2, %xmm1
        pand %xmm4, %xmm3
        pand %xmm3, %xmm1
        pand %xmm1, %xmm0
        pmovmskb %xmm0, %ecx
        cmpl $0xffff, %ecx
        .else
        .irp i, 0, 1, 2, 3, 4, 5, 6, 7
        .if \i % 3 == 0
        movdqu 16 * \i(%esi, %eax), %xmm0
        movdqu 16 * \i(%edi, %eax), %xmm1
        pcmpeqb %xmm0, %xmm1
        pminub %xmm0, %xmm1
        .if \i
        pminub %xmm1, %xmm6
        .else
        movdqa %xmm1, %xmm6
        .endif
        .elseif \i % 3 == 1
        movdqu 16 * \i(%esi, %eax), %xmm2
        movdqu 16 * \i(%edi, %eax), %xmm3
        pcmpeqb %xmm2, %xmm3
        pminub %xmm2, %xmm3
        pminub %xmm3, %xmm6
        .else
        movdqu 16 * \i(%esi, %eax), %xmm4
        movdqu 16 * \i(%edi, %eax), %xmm5
        pcmpeqb %xmm4, %xmm5
        pminub %xmm4, %xmm5
        pminub %xmm5, %xmm6
        .endif
        .endr
        pcmpeqb %xmm7, %xmm6
        pmovmskb %xmm6, %ecx
        testl %ecx, %ecx
        .endif
        .endm

        // One byte: s1 byte into ecx, s2 byte into eax; jumps to `decided`
        // when the byte decides the comparison.
        .macro BYTE_TEST kind, decided
        movzbl (%esi), %ecx
        movzbl (%edi), %eax
        .if \kind != KIND_MEM
        testl %ecx, %ecx
        jz \decided
        .endif
        cmpl %eax, %ecx
        jne \decided
        incl %esi
        incl %edi
        .endm

        .macro COMPARE name, mode, kind, limit
FL_FUNC \name
        FL_PUSH \mode, bx
        FL_PUSH \mode, si
        FL_PUSH \mode, di
        movl FL_ARG(\mode, 3, 0)(%esp), %esi
        movl FL_ARG(\mode, 3, 1)(%esp), %edi
        .if \kind != KIND_STR
        movl FL_ARG(\mode, 3, 2)(%esp), %edx
        cmpl $\limit, %edx
        jbe .L\name\()_tail
        .else
        pxor %xmm7, %xmm7
        .endif
        .if \kind == KIND_STRN
        pxor %xmm7, %xmm7
        .endif

.L\name\()_run:
        PAGE_ROOM
        .if \kind != KIND_STR
        cmpl %edx, %eax
        cmoval %edx, %eax
        .endif
        movl %eax, %ebx
        shrl $4, %ebx
        jz .L\name\()_short_room
        .if \kind != KIND_STR
        andl $-16, %eax
        subl %eax, %edx                 // the run's steps leave edx bytes
        .endif
        // Groups of eight steps with one index register running up to 0.
        movl %ebx, %eax
        shrl $3, %eax
        jz .L\name\()_steps
        andl $7, %ebx
        shll $7, %eax
        addl %eax, %esi
        addl %eax, %edi
        negl %eax
        .p2align 4
.L\name\()_groups:
        GROUP_TEST \kind
        jne .L\name\()_group_event
        addl $128, %eax
        jnz .L\name\()_groups
        testl %ebx, %ebx
        jz .L\name\()_run_done
        jmp .L\name\()_steps
        // The event lies in this group: step through it.
.L\name\()_group_event:
        addl %eax, %esi
        addl %eax, %edi
        movl $8, %ebx
.L\name\()_steps:
        STEP_MASK \kind, 0
        testl %ecx, %ecx
        jnz .L\name\()_found
        addl $16, %esi
        addl $16, %edi
        decl %ebx
        jnz .L\name\()_steps
.L\name\()_run_done:
        .if \kind != KIND_STR
        cmpl $\limit, %edx
        ja .L\name\()_run
        jmp .L\name\()_tail
        .else
        jmp .L\name\()_run
        .endif

.L\name\()_found:
        bsfl %ecx, %ecx
        movzbl (%esi, %ecx), %eax
        movzbl (%edi, %ecx), %ecx
        subl %ecx, %eax
        jmp .L\name\()_leave

        // Fewer than 16 bytes to the nearer page end.
.L\name\()_short_room:
        .if \kind != KIND_STR
        movl %edx, %ecx
        subl %eax, %ecx
        cmpl $\limit, %ecx
        jbe .L\name\()_tail             // the byte tail covers all that is left
        movl %ecx, %edx
        .endif
        movl %eax, %ebx
.L\name\()_room_bytes:
        BYTE_TEST \kind, .L\name\()_decided
        decl %ebx
        jnz .L\name\()_room_bytes
        jmp .L\name\()_run

        .if \kind != KIND_STR
.L\name\()_tail:
        testl %edx, %edx
        jz .L\name\()_equal
.L\name\()_tail_bytes:
        BYTE_TEST \kind, .L\name\()_decided
        decl %edx
        jnz .L\name\()_tail_bytes
.L\name\()_equal:
        xorl %eax, %eax
        jmp .L\name\()_leave
        .endif

.L\name\()_decided:
        subl %eax, %ecx
        movl %ecx, %eax
.L\name\()_leave:
        FL_LEAVE \mode, di, si, bx
FL_END \name
        .endm

        .text
        .code32
        COMPARE memcmp_32, 32, KIND_MEM, MEMCMP_BYTE_TAIL
        COMPARE strcmp_32, 32, KIND_STR, 0
        COMPARE strncmp_32, 32, KIND_STRN, STRNCMP_BYTE_TAIL
        .code64
        COMPARE memcmp_64, 64, KIND_MEM, MEMCMP_BYTE_TAIL
        COMPARE strcmp_64, 64, KIND_STR, 0
        COMPARE strncmp_64, 64, KIND_STRN, STRNCMP_BYTE_TAIL
        .code32

        .section .note.GNU-stack, "", @progbits

// memcpy_64 and memmove_64: the wide form of the overlap-safe copy.
//
// Up to 79 bytes, and the last bytes of every larger copy, go through one
// table of 80 straight-line entries that load every byte before storing any,
// so they serve both directions. Larger copies run forward when dst is below
// src and backward when it is above. Forward keeps the first 16 source bytes
// and aligns the destination start, backward keeps the last 16 and aligns
// the destination end; the kept block is stored after everything else. Then:
// aligned 128-byte blocks (prefetched from 8 KiB) when the source is aligned
// as well, one of 15 shift-and-join loops per direction otherwise, and above
// 64 KiB non-temporal stores or, for nearby overlaps, a prefetched cached
// loop.
//
// Registers: eax = dst (result), edi/esi = destination/source positions
// (ends when going backward), ecx = bytes left, ebx/edx scratch,
// xmm7 = the kept block. Addresses are 32-bit throughout.
#include "fastlib/fl_asm.h"

// Size classes and distances (bytes).
#define COPY64_SMALL 79         // up to here: the straight-line table alone
#define COPY64_BLOCKS128 128    // above: 128-byte blocks, else one of 64
#define COPY64_PREFETCH 8192    // from here the loops prefetch ahead
#define COPY64_STREAM 65536     // above (after alignment): the large paths
#define COPY64_NEAR_STREAM 262144 // forward copies this large stream even when near
#define COPY64_FAR_BACKWARD 65536 // backward copies this far apart stream even when near
#define COPY64_PREFETCH1 448    // prefetch distances of the aligned loops
#define COPY64_PREFETCH2 640
#define COPY64_NEAR_PREFETCH2 512 // second distance of the cached large loop

        .text
        .code64

        // Calls entry ecx of the 80-entry table with end pointers esi/edi.
        .macro CALL_TAIL
        leal tail64_table(%rip), %edx
        addl (%edx, %ecx, 4), %edx
        callq *%rdx
        .endm

        // Copies exactly k bytes ending at (%esi) to the k bytes ending at
        // (%edi): every load first, then every store.
        .macro TAIL64_ENTRY k
        .p2align 4
tail64_\k:
        .set tq, \k / 16
        .set tr, \k % 16
        .if tq >= 1
        movdqu -\k(%esi), %xmm0
        .endif
        .if tq >= 2
        movdqu -\k+16(%esi), %xmm1
        .endif
        .if tq >= 3
        movdqu -\k+32(%esi), %xmm2
        .endif
        .if tq >= 4
        movdqu -\k+48(%esi), %xmm3
        .endif
        .set off, -tr
        .if (tr / 8) % 2
        movq off(%esi), %xmm4
        .set off, off + 8
        .endif
        .if (tr / 4) % 2
        movd off(%esi), %xmm5
        .set off, off + 4
        .endif
        .if (tr / 2) % 2
        movzwl off(%esi), %edx
        .set off, off + 2
        .endif
        .if tr % 2
        movzbl off(%esi), %ecx
        .endif
        .if tq >= 1
        movdqu %xmm0, -\k(%edi)
        .endif
        .if tq >= 2
        movdqu %xmm1, -\k+16(%edi)
        .endif
        .if tq >= 3
        movdqu %xmm2, -\k+32(%edi)
        .endif
        .if tq >= 4
        movdqu %xmm3, -\k+48(%edi)
        .endif
        .set off, -tr
        .if (tr / 8) % 2
        movq %xmm4, off(%edi)
        .set off, off + 8
        .endif
        .if (tr / 4) % 2
        movd %xmm5, off(%edi)
        .set off, off + 4
        .endif
        .if (tr / 2) % 2
        movw %dx, off(%edi)
        .set off, off + 2
        .endif
        .if tr % 2
        movb %cl, off(%edi)
        .endif
        ret
        .endm

        // Forward loop for a source misaligned by k (esi = src - k): 64
        // bytes per iteration, optionally prefetching the source ahead.
        .macro MIS64_FWD k, pf
        .p2align 4
mis64f_\pf\()_\k:
        movdqa (%esi), %xmm0
        cmpl $64, %ecx
        jb 2f
1:
        .if \pf
        prefetchnta COPY64_PREFETCH1(%esi)
        .endif
        movdqa 16(%esi), %xmm1
        movdqa 32(%esi), %xmm2
        movdqa 48(%esi), %xmm3
        movdqa 64(%esi), %xmm4
        movdqa %xmm4, %xmm5
        palignr $\k, %xmm3, %xmm4
        palignr $\k, %xmm2, %xmm3
        palignr $\k, %xmm1, %xmm2
        palignr $\k, %xmm0, %xmm1
        movdqa %xmm1, (%edi)
        movdqa %xmm2, 16(%edi)
        movdqa %xmm3, 32(%edi)
        movdqa %xmm4, 48(%edi)
        movdqa %xmm5, %xmm0
        addl $64, %esi
        addl $64, %edi
        subl $64, %ecx
        cmpl $64, %ecx
        jae 1b
2:      addl $\k, %esi
        jmp .Lc64_fwd_rest
        .endm

        // Backward loop (esi = source end - k, rounded down to 16).
        .macro MIS64_BWD k, pf
        .p2align 4
mis64b_\pf\()_\k:
        movdqa (%esi), %xmm0
        cmpl $64, %ecx
        jb 2f
1:
        .if \pf
        prefetchnta -COPY64_PREFETCH1(%esi)
        .endif
        movdqa -16(%esi), %xmm1
        movdqa -32(%esi), %xmm2
        movdqa -48(%esi), %xmm3
        movdqa -64(%esi), %xmm4
        movdqa %xmm4, %xmm5
        palignr $\k, %xmm1, %xmm0
        palignr $\k, %xmm2, %xmm1
        palignr $\k, %xmm3, %xmm2
        palignr $\k, %xmm4, %xmm3
        movdqa %xmm0, -16(%edi)
        movdqa %xmm1, -32(%edi)
        movdqa %xmm2, -48(%edi)
        movdqa %xmm3, -64(%edi)
        movdqa %xmm5, %xmm0
        subl $64, %esi
        subl $64, %edi
        subl $64, %ecx
        cmpl $64, %ecx
        jae 1b
2:      addl $\k, %esi
        jmp .Lc64_bwd_rest
        .endm

        // The four loops of one misalignment k, side by side.
        .macro MIS64_LOOPS k
        MIS64_FWD \k, 0
        MIS64_FWD \k, 1
        MIS64_BWD \k, 0
        MIS64_BWD \k, 1
        .endm

        FL_ENTRIES TAIL64_ENTRY, COPY64_SMALL + 1
        FL_ENTRIES MIS64_LOOPS, 16, 1
        FL_TABLE tail64_table, tail64_, COPY64_SMALL + 1
        FL_TABLE mis64f_0_table, mis64f_0_, 16, 1
        FL_TABLE mis64f_1_table, mis64f_1_, 16, 1
        FL_TABLE mis64b_0_table, mis64b_0_, 16, 1
        FL_TABLE mis64b_1_table, mis64b_1_, 16, 1

        // 128 bytes as two halves of four vectors (xmm7 is taken). dir is
        // +1 (forward from esi/edi) or -1 (backward below esi/edi).
        .macro BLOCK128_64 dir, load, store, pf1=0, pf2=0
        .if \pf1
        prefetcht0 \pf1(%esi)
        prefetcht0 \pf2(%esi)
        .endif
        .if \dir > 0
        \load (%esi), %xmm0
        \load 16(%esi), %xmm1
        \load 32(%esi), %xmm2
        \load 48(%esi), %xmm3
        \store %xmm0, (%edi)
        \store %xmm1, 16(%edi)
        \store %xmm2, 32(%edi)
        \store %xmm3, 48(%edi)
        \load 64(%esi), %xmm0
        \load 80(%esi), %xmm1
        \load 96(%esi), %xmm2
        \load 112(%esi), %xmm3
        \store %xmm0, 64(%edi)
        \store %xmm1, 80(%edi)
        \store %xmm2, 96(%edi)
        \store %xmm3, 112(%edi)
        addl $128, %esi
        addl $128, %edi
        .else
        \load -16(%esi), %xmm0
        \load -32(%esi), %xmm1
        \load -48(%esi), %xmm2
        \load -64(%esi), %xmm3
        \store %xmm0, -16(%edi)
        \store %xmm1, -32(%edi)
        \store %xmm2, -48(%edi)
        \store %xmm3, -64(%edi)
        \load -80(%esi), %xmm0
        \load -96(%esi), %xmm1
        \load -112(%esi), %xmm2
        \load -128(%esi), %xmm3
        \store %xmm0, -80(%edi)
        \store %xmm1, -96(%edi)
        \store %xmm2, -112(%edi)
        \store %xmm3, -128(%edi)
        subl $128, %esi
        subl $128, %edi
        .endif
        subl $128, %ecx
        .endm

FL_FUNC memmove_64
        .globl memcpy_64
        .hidden memcpy_64
        .type memcpy_64, @function
memcpy_64:
        pushq %rbx
        pushq %rsi
        pushq %rdi
        movl 32(%esp), %edi
        movl 36(%esp), %esi
        movl 40(%esp), %ecx
        movl %edi, %eax
        cmpl $COPY64_SMALL, %ecx
        ja .Lc64_big
        addl %ecx, %esi
        addl %ecx, %edi
        CALL_TAIL
.Lc64_leave:
        FL_LEAVE 64, di, si, bx

.Lc64_big:
        cmpl %esi, %edi
        je .Lc64_leave
        ja .Lc64_backward

        // Forward.
        movdqu (%esi), %xmm7
        movl %edi, %edx
        andl $15, %edx
        negl %edx
        addl $16, %edx
        addl %edx, %esi
        addl %edx, %edi
        subl %edx, %ecx
        cmpl $COPY64_STREAM, %ecx
        ja .Lc64_fwd_large
        testl $15, %esi
        jnz .Lc64_fwd_mis
        cmpl $COPY64_BLOCKS128, %ecx
        jbe .Lc64_fwd_rest
        cmpl $COPY64_PREFETCH, %ecx
        jae 2f
        .p2align 4
1:      BLOCK128_64 1, movdqa, movdqa
        cmpl $128, %ecx
        jae 1b
        jmp .Lc64_fwd_rest
        .p2align 4
2:      BLOCK128_64 1, movdqa, movdqa, COPY64_PREFETCH1, COPY64_PREFETCH2
        cmpl $128, %ecx
        jae 2b
.Lc64_fwd_rest:
        cmpl $COPY64_SMALL, %ecx
        jbe 1f
        FL_COPY_BLOCK 64, movdqu, movdqa
1:      addl %ecx, %esi
        addl %ecx, %edi
        CALL_TAIL
        movdqu %xmm7, (%eax)
        FL_LEAVE 64, di, si, bx

.Lc64_fwd_mis:
        movl %esi, %edx
        andl $15, %edx
        subl %edx, %esi
        cmpl $COPY64_PREFETCH, %ecx
        jae 1f
        FL_JUMP 64, mis64f_0_table, edx, b
1:      FL_JUMP 64, mis64f_1_table, edx, b

.Lc64_fwd_large:
        movl %esi, %edx
        subl %edi, %edx                 // src - dst
        cmpl %ecx, %edx
        jae 2f
        cmpl $COPY64_NEAR_STREAM, %ecx
        jae 2f
        .p2align 4
1:      BLOCK128_64 1, movdqu, movdqa, COPY64_PREFETCH1, COPY64_NEAR_PREFETCH2
        cmpl $128, %ecx
        jae 1b
        jmp .Lc64_fwd_rest
        .p2align 4
2:      BLOCK128_64 1, movdqu, movntdq
        cmpl $128, %ecx
        jae 2b
        sfence
        jmp .Lc64_fwd_rest

        // Backward from the ends.
.Lc64_backward:
        addl %ecx, %esi
        addl %ecx, %edi
        movdqu -16(%esi), %xmm7
        pushq %rdi                      // where the kept block goes, + 16
        movl %edi, %edx
        andl $15, %edx
        subl %edx, %esi
        subl %edx, %edi
        subl %edx, %ecx
        cmpl $COPY64_STREAM, %ecx
        ja .Lc64_bwd_large
        testl $15, %esi
        jnz .Lc64_bwd_mis
        cmpl $COPY64_BLOCKS128, %ecx
        jbe .Lc64_bwd_rest
        cmpl $COPY64_PREFETCH, %ecx
        jae 2f
        .p2align 4
1:      BLOCK128_64 -1, movdqa, movdqa
        cmpl $128, %ecx
        jae 1b
        jmp .Lc64_bwd_rest
        .p2align 4
2:      BLOCK128_64 -1, movdqa, movdqa, -COPY64_PREFETCH1, -COPY64_PREFETCH2
        cmpl $128, %ecx
        jae 2b
.Lc64_bwd_rest:
        cmpl $COPY64_SMALL, %ecx
        jbe 1f
        FL_COPY_BLOCK 64, movdqu, movdqa, -1
1:      CALL_TAIL
        popq %rdx
        movdqu %xmm7, -16(%edx)
        FL_LEAVE 64, di, si, bx

.Lc64_bwd_mis:
        movl %esi, %edx
        andl $15, %edx
        subl %edx, %esi
        cmpl $COPY64_PREFETCH, %ecx
        jae 1f
        FL_JUMP 64, mis64b_0_table, edx, b
1:      FL_JUMP 64, mis64b_1_table, edx, b

.Lc64_bwd_large:
        movl %edi, %edx
        subl %esi, %edx                 // dst - src
        cmpl %ecx, %edx
        jae 2f
        cmpl $COPY64_FAR_BACKWARD, %edx
        jae 2f
        .p2align 4
1:      BLOCK128_64 -1, movdqu, movdqa, -COPY64_PREFETCH1, -COPY64_NEAR_PREFETCH2
        cmpl $128, %ecx
        jae 1b
        jmp .Lc64_bwd_rest
        .p2align 4
2:      BLOCK128_64 -1, movdqu, movntdq
        cmpl $128, %ecx
        jae 2b
        sfence
        jmp .Lc64_bwd_rest
FL_END memmove_64
        .size memcpy_64, . - memcpy_64
        .code32

        .section .note.GNU-stack, "", @progbits

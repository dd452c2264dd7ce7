// memcpy_32 and memmove_32: one overlap-safe copy behind two entry points.
//
// Small copies are straight-line code picked by size from offset tables
// (forward below 48 bytes, backward below 32 when dst lies above src).
// Larger forward copies keep the first 16 source bytes, align the
// destination to 16 and store only aligned vectors from there: 128-byte
// blocks (prefetched from 8 KiB) when the source is aligned too, one of 15
// shift-and-join loops when it is not, and non-temporal stores from 64 KiB.
// Overlapping copies with dst above src run backward from the ends.
//
// Registers: eax = dst (the result), edi/esi = destination/source positions,
// ecx = bytes left; edx and xmm0-xmm7 are scratch, xmm7 holds the kept head.
#include "fastlib/fl_asm.h"

// Size classes and distances (bytes).
#define COPY32_FWD_SMALL 48     // forward below: straight-line entries
#define COPY32_BWD_SMALL 32     // backward below: straight-line entries
#define COPY32_STREAM 65536     // from here (after alignment): non-temporal stores
#define COPY32_BLOCKS128 127    // above: 128-byte blocks, else 32-byte ones
#define COPY32_PREFETCH 8192    // from here the blocks prefetch ahead
#define COPY32_PREFETCH_SRC1 448
#define COPY32_PREFETCH_SRC2 640
#define COPY32_PREFETCH_DST 448

        .text
        .code32

// Straight-line entries. Each copies exactly k bytes from (%esi) to (%edi)
// with 4-byte moves and a 1- to 3-byte remainder, then returns.

        .macro FWD_ENTRY k
        .p2align 3
fwd32_\k:
        .set off, 0
        .rept \k / 4
        movl off(%esi), %edx
        movl %edx, off(%edi)
        .set off, off + 4
        .endr
        .if (\k % 4) >= 2
        movzwl off(%esi), %edx
        movw %dx, off(%edi)
        .set off, off + 2
        .endif
        .if (\k % 2) == 1
        movzbl off(%esi), %edx
        movb %dl, off(%edi)
        .endif
        FL_LEAVE 32, di, si
        .endm

        // Descending order: words from the top, then the low remainder.
        .macro BWD_ENTRY k
        .p2align 3
bwd32_\k:
        .set off, \k
        .rept \k / 4
        .set off, off - 4
        movl off(%esi), %edx
        movl %edx, off(%edi)
        .endr
        .if (\k % 4) >= 2
        .set off, off - 2
        movzwl off(%esi), %edx
        movw %dx, off(%edi)
        .endif
        .if (\k % 2) == 1
        movzbl (%esi), %edx
        movb %dl, (%edi)
        .endif
        FL_LEAVE 32, di, si
        .endm

        // Forward loop for a source misaligned by k: aligned loads from
        // esi = src - k, each stored block joined from two of them.
        .macro MIS32_LOOP k
        .p2align 4
mis32_\k:
        movdqa (%esi), %xmm0
        subl $32, %ecx
        jb 2f
        movl %edi, %edx
        subl %esi, %edx                 // destination relative to the source
1:      movdqa 16(%esi), %xmm1
        movdqa 32(%esi), %xmm2
        movdqa %xmm2, %xmm3
        palignr $\k, %xmm1, %xmm2
        palignr $\k, %xmm0, %xmm1
        movdqa %xmm1, (%esi, %edx)
        movdqa %xmm2, 16(%esi, %edx)
        movdqa %xmm3, %xmm0
        addl $32, %esi
        subl $32, %ecx
        jae 1b
        leal (%esi, %edx), %edi
2:      addl $32, %ecx
        addl $\k, %esi
        movl 12(%esp), %eax             // dst again (eax chose the loop)
        jmp .Lc32_finish
        .endm

        FL_ENTRIES FWD_ENTRY, COPY32_FWD_SMALL
        FL_ENTRIES BWD_ENTRY, COPY32_BWD_SMALL
        FL_ENTRIES MIS32_LOOP, 16, 1
        FL_TABLE fwd32_table, fwd32_, COPY32_FWD_SMALL
        FL_TABLE bwd32_table, bwd32_, COPY32_BWD_SMALL
        FL_TABLE mis32_table, mis32_, 16, 1

FL_FUNC memmove_32
        .globl memcpy_32
        .hidden memcpy_32
        .type memcpy_32, @function
memcpy_32:
        pushl %esi
        pushl %edi
        movl 12(%esp), %edi
        movl 16(%esp), %esi
        movl 20(%esp), %ecx
        movl %edi, %eax
        cmpl %esi, %edi
        je .Lc32_leave
        jb .Lc32_forward
        cmpl $COPY32_BWD_SMALL, %ecx
        jb .Lc32_back_small
        leal (%esi, %ecx), %edx
        cmpl %edx, %edi
        jb .Lc32_backward               // overlapping with dst above src
.Lc32_forward:
        cmpl $COPY32_FWD_SMALL, %ecx
        jae .Lc32_forward_big
        FL_JUMP 32, fwd32_table, ecx, d
.Lc32_back_small:
        FL_JUMP 32, bwd32_table, ecx, d
.Lc32_leave:
        FL_LEAVE 32, di, si

.Lc32_forward_big:
        movdqu (%esi), %xmm7            // kept for dst[0..15]
        movl %edi, %edx
        andl $15, %edx
        negl %edx
        addl $16, %edx                  // 1..16 bytes to the next multiple of 16
        addl %edx, %esi
        addl %edx, %edi
        subl %edx, %ecx
        cmpl $COPY32_STREAM, %ecx
        jae .Lc32_stream
        testl $15, %esi
        jnz .Lc32_misaligned
        cmpl $COPY32_BLOCKS128, %ecx
        ja .Lc32_blocks128
.Lc32_blocks32:
        cmpl $32, %ecx
        jb .Lc32_finish
        FL_COPY_BLOCK 32, movdqa, movdqa
        jmp .Lc32_blocks32

        .macro BLOCK128_32 prefetch
        .if \prefetch
        prefetcht0 COPY32_PREFETCH_SRC1(%esi)
        prefetcht0 COPY32_PREFETCH_SRC2(%esi)
        prefetcht0 COPY32_PREFETCH_DST(%edi)
        .endif
        movdqa (%esi), %xmm0
        movdqa 16(%esi), %xmm1
        movdqa 32(%esi), %xmm2
        movdqa 48(%esi), %xmm3
        movdqa 64(%esi), %xmm4
        movdqa 80(%esi), %xmm5
        movdqa 96(%esi), %xmm6
        movdqa 112(%esi), %xmm7
        movdqa %xmm0, (%edi)
        movdqa %xmm1, 16(%edi)
        movdqa %xmm2, 32(%edi)
        movdqa %xmm3, 48(%edi)
        movdqa %xmm4, 64(%edi)
        movdqa %xmm5, 80(%edi)
        movdqa %xmm6, 96(%edi)
        movdqa %xmm7, 112(%edi)
        addl $128, %esi
        addl $128, %edi
        subl $128, %ecx
        .endm

.Lc32_blocks128:
        subl $16, %esp                  // the loop needs all eight vectors:
        movdqu %xmm7, (%esp)            // the head waits on the stack
        cmpl $COPY32_PREFETCH, %ecx
        jae 2f
        .p2align 4
1:      BLOCK128_32 0
        cmpl $128, %ecx
        jae 1b
        jmp 3f
        .p2align 4
2:      BLOCK128_32 1
        cmpl $128, %ecx
        jae 2b
3:      movdqu (%esp), %xmm7
        addl $16, %esp
        cmpl $64, %ecx
        jb 4f
        FL_COPY_BLOCK 64, movdqa, movdqa
4:      cmpl $32, %ecx
        jb 5f
        FL_COPY_BLOCK 32, movdqa, movdqa
5:      cmpl $16, %ecx
        jb .Lc32_finish
        FL_COPY_BLOCK 16, movdqa, movdqa
        // fall through
        // The head is stored once the body is in place: storing it first
        // would overwrite source bytes still to be read when dst lies less
        // than 16 bytes below src.
.Lc32_finish:
        movdqu %xmm7, (%eax)
        FL_JUMP 32, fwd32_table, ecx, d

.Lc32_misaligned:
        movl %esi, %edx
        andl $15, %edx
        subl %edx, %esi
        FL_JUMP 32, mis32_table, edx, a

        // Non-temporal path: unaligned loads, streaming stores, store fence.
.Lc32_stream:
        FL_COPY_BLOCK 16, movdqu, movntdq
        .p2align 4
1:      movdqu (%esi), %xmm0
        movdqu 16(%esi), %xmm1
        movdqu 32(%esi), %xmm2
        movdqu 48(%esi), %xmm3
        movdqu 64(%esi), %xmm4
        movdqu 80(%esi), %xmm5
        movdqu 96(%esi), %xmm6
        movntdq %xmm0, (%edi)
        movntdq %xmm1, 16(%edi)
        movdqu 112(%esi), %xmm0
        movntdq %xmm2, 32(%edi)
        movntdq %xmm3, 48(%edi)
        movntdq %xmm4, 64(%edi)
        movntdq %xmm5, 80(%edi)
        movntdq %xmm6, 96(%edi)
        movntdq %xmm0, 112(%edi)
        addl $128, %esi
        addl $128, %edi
        subl $128, %ecx
        cmpl $128, %ecx
        jae 1b
        cmpl $64, %ecx
        jb 2f
        FL_COPY_BLOCK 64, movdqu, movntdq
2:      cmpl $32, %ecx
        jb 3f
        FL_COPY_BLOCK 32, movdqu, movntdq
3:      sfence
        jmp .Lc32_finish

        // Backward from the ends: de = edi, se = esi after this.
.Lc32_backward:
        addl %ecx, %esi
        addl %ecx, %edi
        testl $1, %edi
        jz 1f
        decl %esi
        decl %edi
        decl %ecx
        movzbl (%esi), %edx
        movb %dl, (%edi)
1:      testl $2, %edi
        jz 2f
        subl $2, %esi
        subl $2, %edi
        subl $2, %ecx
        movzwl (%esi), %edx
        movw %dx, (%edi)
2:      cmpl $64, %ecx
        jb 5f
3:      testl $15, %edi
        jz 4f
        subl $4, %esi
        subl $4, %edi
        subl $4, %ecx
        movl (%esi), %edx
        movl %edx, (%edi)
        jmp 3b
4:      cmpl $64, %ecx
        jb 5f
        FL_COPY_BLOCK 64, movdqu, movdqa, -1
        jmp 4b
5:      cmpl $32, %ecx
        jb 6f
        .set off, 0
        .rept 8
        .set off, off - 4
        movl off(%esi), %edx
        movl %edx, off(%edi)
        .endr
        subl $32, %esi
        subl $32, %edi
        subl $32, %ecx
6:      subl %ecx, %esi
        subl %ecx, %edi
        FL_JUMP 32, bwd32_table, ecx, d
FL_END memmove_32
        .size memcpy_32, . - memcpy_32

        .section .note.GNU-stack, "", @progbits

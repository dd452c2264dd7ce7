// strcpy_32 and strncpy_32, from one body with and without a count.
//
// The first 16 source bytes are tested one at a time, so a short string
// costs no wider load. After that the destination is aligned to 16 and the
// source runs in aligned 16-byte blocks: every block is tested for a zero
// byte before anything that depends on it is stored, and once the source
// position reaches a multiple of 64, four blocks are tested at once with a
// byte-wise minimum. A source that is not aligned like the destination uses
// one of 15 loops that join each stored block from two aligned source
// blocks (byte shift). No aligned block past the one holding the
// terminator, or the last byte within the count, is read unless it lies in
// the same 64-byte group, so nothing beyond that page is touched.
//
// Registers: esi = source position S, edi = destination position D,
// ecx = bytes of the count left from S (strncpy), ebx = bytes to copy
// exactly, xmm0 = the aligned block below S + 16 - k, xmm7 = zero.
#include "fastlib/fl_asm.h"

        .text
        .code32

        // Exactly m bytes (0..16) from (%esi) to (%edi) with 8-, 4-, 2- and
        // 1-byte moves.
        .macro EXACT name, m
        .p2align 3
\name\()_e\m:
        .set off, 0
        .rept \m / 8
        movq off(%esi), %xmm1
        movq %xmm1, off(%edi)
        .set off, off + 8
        .endr
        .if (\m % 8) / 4
        movl off(%esi), %eax
        movl %eax, off(%edi)
        .set off, off + 4
        .endif
        .if (\m % 4) / 2
        movzwl off(%esi), %eax
        movw %ax, off(%edi)
        .set off, off + 2
        .endif
        .if \m % 2
        movzbl off(%esi), %eax
        movb %al, off(%edi)
        .endif
        jmp .L\name\()_copied
        .endm

        // One store of zeros, xmm7 for 8 bytes.
        .macro STORE_ZERO size, off
        .if \size == 8
        movq %xmm7, \off(%edi)
        .elseif \size == 4
        movl $0, \off(%edi)
        .elseif \size == 2
        movw $0, \off(%edi)
        .else
        movb $0, \off(%edi)
        .endif
        .endm

        // Zero bytes 0..15 at (%edi).
        .macro ZEROS name, m
        .p2align 3
\name\()_z\m:
        FL_PIECES STORE_ZERO, \m, 0, 8
        jmp .L\name\()_done
        .endm

        // One 16-byte step of the loop for source misalignment k: test the
        // next aligned block N (at S + 16 - k), then store the block that
        // starts at S (joined from xmm0 and N for k > 0).
        .macro STEP name, b, k
        .if \k
        .set nxt, 16 - \k
        .else
        .set nxt, 0
        .endif
        .if \b
        cmpl $16, %ecx
        ja .Lstep\@
        .if \k
        cmpl $16 - \k, %ecx
        jbe .L\name\()_count_ends       // the rest lies in the known block
        .else
        testl %ecx, %ecx
        jz .L\name\()_count_ends
        .endif
        movdqa nxt(%esi), %xmm1
        pcmpeqb %xmm7, %xmm1
        pmovmskb %xmm1, %eax
        testl %eax, %eax
        jnz .L\name\()_zero\k
        jmp .L\name\()_count_ends
.Lstep\@:
        .endif
        movdqa nxt(%esi), %xmm1
        movdqa %xmm1, %xmm6
        pcmpeqb %xmm7, %xmm6
        pmovmskb %xmm6, %eax
        testl %eax, %eax
        jnz .L\name\()_zero\k
        .if \k
        movdqa %xmm1, %xmm2
        palignr $\k, %xmm0, %xmm2
        movdqa %xmm2, (%edi)
        movdqa %xmm1, %xmm0
        .else
        movdqa %xmm1, (%edi)
        .endif
        addl $16, %esi
        addl $16, %edi
        .if \b
        subl $16, %ecx
        .endif
        .endm

        // The loop for source misalignment k (esi = S, edi = D aligned).
        .macro KLOOP name, b, k
        .p2align 4
\name\()_k\k:
        .if \k
        movdqa -\k(%esi), %xmm0
        .endif
        STEP \name, \b, \k
        STEP \name, \b, \k
        STEP \name, \b, \k
        STEP \name, \b, \k
        // Single steps until the next block to load starts a 64-byte group.
        .if \k
        .set base, 16 - \k
        .else
        .set base, 0
        .endif
\name\()_a\k:
        leal base(%esi), %eax
        testl $63, %eax
        jz \name\()_g\k
        STEP \name, \b, \k
        jmp \name\()_a\k
        // Four blocks per test while no zero shows up.
        .p2align 4
\name\()_g\k:
        .if \b
        cmpl $64, %ecx
        jb \name\()_s\k
        .endif
        movdqa base(%esi), %xmm1
        movdqa base + 16(%esi), %xmm2
        movdqa base + 32(%esi), %xmm3
        movdqa base + 48(%esi), %xmm4
        movdqa %xmm1, %xmm6
        pminub %xmm2, %xmm6
        pminub %xmm3, %xmm6
        pminub %xmm4, %xmm6
        pcmpeqb %xmm7, %xmm6
        pmovmskb %xmm6, %eax
        testl %eax, %eax
        jnz \name\()_s\k
        .if \k
        movdqa %xmm4, %xmm5
        palignr $\k, %xmm3, %xmm4
        palignr $\k, %xmm2, %xmm3
        palignr $\k, %xmm1, %xmm2
        palignr $\k, %xmm0, %xmm1
        movdqa %xmm5, %xmm0
        .endif
        movdqa %xmm1, (%edi)
        movdqa %xmm2, 16(%edi)
        movdqa %xmm3, 32(%edi)
        movdqa %xmm4, 48(%edi)
        addl $64, %esi
        addl $64, %edi
        .if \b
        subl $64, %ecx
        .endif
        jmp \name\()_g\k
        // A zero (or the end of the count) is near: finish step by step.
\name\()_s\k:
        STEP \name, \b, \k
        jmp \name\()_s\k
        // A zero at bit z of the mask in eax, in the block at S + 16 - k:
        // the string ends 16 - k + z + 1 bytes from S (z + 1 for k = 0).
.L\name\()_zero\k:
        bsfl %eax, %ebx
        .if \k
        addl $17 - \k, %ebx
        .else
        incl %ebx
        .endif
        jmp .L\name\()_found
        .endm

        .macro STRCOPY name, b
FL_FUNC \name
        pushl %esi
        pushl %edi
        pushl %ebx
        movl 16(%esp), %edi
        movl 20(%esp), %esi
        pxor %xmm7, %xmm7
        .if \b
        movl 24(%esp), %ecx
        cmpl $16, %ecx
        jae .L\name\()_first16
        testl %ecx, %ecx
        jz .L\name\()_done
        // Fewer than 16: one byte at a time up to the count.
        xorl %ebx, %ebx
1:      cmpb $0, (%esi, %ebx)
        je 2f
        incl %ebx
        cmpl %ecx, %ebx
        jb 1b
        jmp .L\name\()_tail             // no zero: exactly n bytes
2:      incl %ebx
        jmp .L\name\()_tail
        .endif
.L\name\()_first16:
        .irp i, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15
        cmpb $0, \i(%esi)
        je .L\name\()_at\i
        .endr
        movdqu (%esi), %xmm0
        movdqu %xmm0, (%edi)
        .if \b
        cmpl $16, %ecx
        je .L\name\()_done
        .endif
        // The aligned block A after src: a zero there ends the string.
        movl %esi, %eax
        andl $-16, %eax
        addl $16, %eax
        movdqa (%eax), %xmm1
        pcmpeqb %xmm7, %xmm1
        pmovmskb %xmm1, %edx
        testl %edx, %edx
        jz 3f
        bsfl %edx, %ebx
        incl %ebx
        subl %esi, %eax                 // A - src
        addl %eax, %esi
        addl %eax, %edi
        .if \b
        subl %eax, %ecx
        .endif
        jmp .L\name\()_found
        // Align the destination: D = next multiple of 16 above dst.
3:      movl %edi, %edx
        andl $-16, %edx
        addl $16, %edx
        subl %edi, %edx
        addl %edx, %edi
        addl %edx, %esi
        .if \b
        subl %edx, %ecx
        .endif
        movl %esi, %eax
        andl $15, %eax
        FL_JUMP 32, \name\()_ktable, eax, d

        .irp i, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15
.L\name\()_at\i:
        movl $\i + 1, %ebx
        jmp .L\name\()_tail
        .endr

        .if \b
        // The count ends before any zero: copy exactly what is left.
.L\name\()_count_ends:
        movl %ecx, %ebx
        jmp .L\name\()_tail
        .endif

        // ebx bytes from S end the string (terminator included).
.L\name\()_found:
        .if \b
        cmpl %ecx, %ebx
        jb 4f
        movl %ecx, %ebx                 // the count ends first, or with it
4:
        .endif
        cmpl $16, %ebx
        jbe .L\name\()_tail
        movdqu (%esi), %xmm1
        movdqu %xmm1, (%edi)
        addl $16, %esi
        addl $16, %edi
        subl $16, %ebx
        .if \b
        subl $16, %ecx
        .endif
.L\name\()_tail:
        FL_JUMP 32, \name\()_etable, ebx, d
.L\name\()_copied:
        .if \b
        addl %ebx, %edi
        subl %ebx, %ecx
        jz .L\name\()_done
        // Zero the rest of the count.
        cmpl $16, %ecx
        jb 7f
        movq %xmm7, (%edi)
        movq %xmm7, 8(%edi)
        movl %edi, %eax
        andl $15, %eax
        subl $16, %eax
        subl %eax, %edi
        addl %eax, %ecx
        cmpl $64, %ecx
        jb 6f
5:      movdqa %xmm7, (%edi)
        movdqa %xmm7, 16(%edi)
        movdqa %xmm7, 32(%edi)
        movdqa %xmm7, 48(%edi)
        addl $64, %edi
        subl $64, %ecx
        cmpl $64, %ecx
        jae 5b
6:      cmpl $32, %ecx
        jb 8f
        movdqa %xmm7, (%edi)
        movdqa %xmm7, 16(%edi)
        addl $32, %edi
        subl $32, %ecx
8:      cmpl $16, %ecx
        jb 7f
        movdqa %xmm7, (%edi)
        addl $16, %edi
        subl $16, %ecx
7:      FL_JUMP 32, \name\()_ztable, ecx, d
        .endif
.L\name\()_done:
        movl 16(%esp), %eax
        popl %ebx
        popl %edi
        popl %esi
        ret

        FL_ENTRIES KLOOP, 16, 0, \name, \b
        FL_ENTRIES EXACT, 17, 0, \name
        .if \b
        FL_ENTRIES ZEROS, 16, 0, \name
        .endif
        FL_TABLE \name\()_ktable, \name\()_k, 16
        FL_TABLE \name\()_etable, \name\()_e, 17
        .if \b
        FL_TABLE \name\()_ztable, \name\()_z, 16
        .endif
FL_END \name
        .endm

        STRCOPY strcpy_32, 0
        STRCOPY strncpy_32, 1

        .section .note.GNU-stack, "", @progbits

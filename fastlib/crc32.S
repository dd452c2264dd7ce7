// CRC-32 register update (reflected polynomial 0xEDB88320) by carry-less
// folding, in the narrow (i386 C convention) and the wide (64-bit mode,
// argument words above the 8-byte return address) calling forms.
//
//   crc32_update_32(buf, len, crc, table) / crc32_update_64(...) -> crc
//
// The register is neither complemented on entry nor on exit. table is
// Crc32Tables: T0, then the folding vectors (offsets in kzo/interface_numbers.h;
// see tools/crc32_tables.py for how each is derived).
//
// One body, assembled twice by the macro below. Both modes use the same
// 32-bit registers, so in 64-bit mode every address is formed with 32-bit
// arithmetic; only the saving of ebx/esi (rbx/rsi) and the place of the
// arguments differ. Registers: eax register value, ecx bytes left, edx table,
// esi buffer pointer, ebx scratch; xmm0-xmm3 accumulators, xmm4-xmm7 scratch
// (xmm7 holds the 64-byte folding constant in the main loop).
//
// Short buffers (len < 32 - buf%16) go byte by byte through T0. Longer ones
// start from the aligned 16-byte block holding buf[0] (its bytes before buf
// cleared) and the block after it, with the register XORed into the first
// four message bytes; then four accumulators fold 64 bytes a step, are folded
// together, reduced to 64 bits, and the table finishes those 8 bytes and the
// last 0-7. Vector loads are aligned and never leave the aligned blocks that
// hold the buffer's bytes, so no access reaches a page the buffer does not
// touch.

#include "fastlib/fl_asm.h"
#include "kzo/interface_numbers.h"
#define T0          KZO_CRC32_T0
#define K512        KZO_CRC32_K512
#define K256        KZO_CRC32_K256
#define K128        KZO_CRC32_K128
#define MASK32      KZO_CRC32_MASK32
#define K64         KZO_CRC32_K64

        // x = fold of x by the constant pair at k(%edx), using scratch t.
        .macro fold x, t, k
        movdqa \x, \t
        pclmulqdq $0x00, \k(%edx), \x
        pclmulqdq $0x11, \k(%edx), \t
        pxor \t, \x
        .endm

        // Four byte steps of the register in eax through T0.
        .macro four_byte_steps
        .rept 4
        movzbl %al, %ebx
        shrl $8, %eax
        xorl T0(%edx,%ebx,4), %eax
        .endr
        .endm

        // xmm0 (128 bits) -> 64 bits with the same residue: the first 32 bits
        // times x^96, the next 32 times x^64, plus the last 64.
        .macro reduce_to_64
        movdqa %xmm0, %xmm4
        pand MASK32(%edx), %xmm4
        pclmulqdq $0x00, K64(%edx), %xmm4
        movdqa %xmm0, %xmm5
        psrlq $32, %xmm5
        pclmulqdq $0x10, K64(%edx), %xmm5
        psrldq $8, %xmm0
        pxor %xmm4, %xmm0
        pxor %xmm5, %xmm0
        .endm

        .macro crc32_update_body bits
        FL_PUSH \bits, bx
        FL_PUSH \bits, si
        .set ARGS, FL_ARG(\bits, 2, 0)
        movl ARGS(%esp), %esi           // buf
        movl ARGS+4(%esp), %ecx         // len (signed)
        movl ARGS+8(%esp), %eax         // crc
        movl ARGS+12(%esp), %edx        // table

        // len < 32 - a (a = buf mod 16): byte rule only.
        movl %esi, %ebx
        andl $15, %ebx
        negl %ebx
        addl $32, %ebx
        cmpl %ebx, %ecx
        jl .Lbytes\bits
        subl %ebx, %ecx                 // bytes after the first aligned pair

        // x0 = block holding buf[0], its first a bytes cleared; x1 = next
        // block; the register XORed into message bytes 0..3 (pair bytes
        // a..a+3). With o = 8*(a mod 8), the register shifted by o bits
        // spans (crc << o, crc >> (64 - o)) in two 64-bit lanes, which land
        // in the first two lanes of the pair for a < 8 and in the middle two
        // for a >= 8.
        movl %esi, %ebx
        andl $-16, %ebx
        movdqa (%ebx), %xmm0
        movdqa 16(%ebx), %xmm1
        movd %eax, %xmm6
        movl %esi, %eax
        andl $7, %eax
        shll $3, %eax
        movd %eax, %xmm7
        pcmpeqd %xmm4, %xmm4
        psllq %xmm7, %xmm4              // (~0 << o, ~0 << o)
        movdqa %xmm6, %xmm5
        psllq %xmm7, %xmm6              // (crc << o, 0)
        negl %eax
        addl $64, %eax
        movd %eax, %xmm7
        psrlq %xmm7, %xmm5              // (crc >> (64 - o), 0)
        testl $8, %esi
        jnz .Lhigh_start\bits
        pcmpeqd %xmm7, %xmm7
        movsd %xmm4, %xmm7              // (~0 << o, ~0)
        pand %xmm7, %xmm0
        punpcklqdq %xmm5, %xmm6
        pxor %xmm6, %xmm0
        jmp .Lstarted\bits
.Lhigh_start\bits:
        pslldq $8, %xmm4                // (0, ~0 << o)
        pand %xmm4, %xmm0
        pslldq $8, %xmm6
        pxor %xmm6, %xmm0
        pxor %xmm5, %xmm1
.Lstarted\bits:
        leal 32(%ebx), %esi

        cmpl $32, %ecx
        jb .Lfold128\bits
        movdqa (%esi), %xmm2
        movdqa 16(%esi), %xmm3
        addl $32, %esi
        subl $32, %ecx
        cmpl $64, %ecx
        jb .Lfold256\bits
        movdqa K512(%edx), %xmm7
        .balign 16
.Lloop\bits:
        movdqa %xmm0, %xmm4
        movdqa %xmm1, %xmm5
        movdqa %xmm2, %xmm6
        pclmulqdq $0x00, %xmm7, %xmm0
        pclmulqdq $0x11, %xmm7, %xmm4
        pclmulqdq $0x00, %xmm7, %xmm1
        pclmulqdq $0x11, %xmm7, %xmm5
        pclmulqdq $0x00, %xmm7, %xmm2
        pclmulqdq $0x11, %xmm7, %xmm6
        pxor %xmm4, %xmm0
        pxor %xmm5, %xmm1
        pxor %xmm6, %xmm2
        movdqa %xmm3, %xmm4
        pclmulqdq $0x00, %xmm7, %xmm3
        pclmulqdq $0x11, %xmm7, %xmm4
        pxor %xmm4, %xmm3
        pxor (%esi), %xmm0
        pxor 16(%esi), %xmm1
        pxor 32(%esi), %xmm2
        pxor 48(%esi), %xmm3
        addl $64, %esi
        subl $64, %ecx
        cmpl $64, %ecx
        jae .Lloop\bits
.Lfold256\bits:
        fold %xmm0, %xmm4, K256
        fold %xmm1, %xmm5, K256
        pxor %xmm2, %xmm0
        pxor %xmm3, %xmm1
        cmpl $32, %ecx
        jb .Lfold128\bits
        fold %xmm0, %xmm4, K256
        fold %xmm1, %xmm5, K256
        pxor (%esi), %xmm0
        pxor 16(%esi), %xmm1
        addl $32, %esi
        subl $32, %ecx
.Lfold128\bits:
        fold %xmm0, %xmm4, K128
        pxor %xmm1, %xmm0
        cmpl $16, %ecx
        jb .Lreduce\bits
        fold %xmm0, %xmm4, K128
        pxor (%esi), %xmm0
        addl $16, %esi
        subl $16, %ecx
.Lreduce\bits:
        reduce_to_64
        cmpl $8, %ecx
        jb .Lfinish\bits
        reduce_to_64
        movq (%esi), %xmm4
        pxor %xmm4, %xmm0
        addl $8, %esi
        subl $8, %ecx
.Lfinish\bits:
        // The 8 bytes left in xmm0 through the byte rule from a zero register.
        movd %xmm0, %eax
        psrlq $32, %xmm0
        four_byte_steps
        movd %xmm0, %ebx
        xorl %ebx, %eax
        four_byte_steps

.Lbytes\bits:
        testl %ecx, %ecx
        jle .Ldone\bits
.Lbyte_loop\bits:
        movzbl (%esi), %ebx
        xorb %al, %bl
        shrl $8, %eax
        xorl T0(%edx,%ebx,4), %eax
        incl %esi
        decl %ecx
        jnz .Lbyte_loop\bits
.Ldone\bits:
        FL_LEAVE \bits, si, bx
        .endm

        .text
        .balign 64
        .globl crc32_update_32
        .hidden crc32_update_32
        .type crc32_update_32, @function
crc32_update_32:
        crc32_update_body 32
        .size crc32_update_32, . - crc32_update_32

        .code64
        .balign 64
        .globl crc32_update_64
        .hidden crc32_update_64
        .type crc32_update_64, @function
crc32_update_64:
        crc32_update_body 64
        .size crc32_update_64, . - crc32_update_64
        .code32

        .section .note.GNU-stack, "", @progbits

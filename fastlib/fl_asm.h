// Assembler helpers shared by the memory and string routines.
//
// Every routine here comes in a narrow form (32-bit code, i386 C convention)
// and most in a wide form (64-bit code in this same 32-bit library, arguments
// as 32-bit words above the 8-byte return address). Code that is written once
// for both forms uses 32-bit register names and 32-bit addressing throughout:
// in 64-bit mode (%esi)-style operands get the address-size prefix, so every
// address wraps at 4 GiB exactly as the guest's would.
//
// Jump tables hold 32-bit offsets relative to the table itself, so that
// neither form needs an absolute address in code.
#pragma once

        // Start of a hidden global routine.
        .macro FL_FUNC name
        .globl \name
        .hidden \name
        .type \name, @function
        .p2align 5
\name:
        .endm

        .macro FL_END name
        .size \name, . - \name
        .endm

        // Jump through entry `idx` (a 32-bit register name without %) of the
        // offset table `table`; r is the letter of the scratch register (a, c
        // or d), which must differ from idx. 32-bit code finds the table
        // through a pc thunk, 64-bit code RIP-relative.
        .macro FL_JUMP mode, table, idx, r
        .if \mode == 64
        leal \table(%rip), %e\r\()x
        addl (%e\r\()x, %\idx, 4), %e\r\()x
        jmp *%r\r\()x
        .else
        call fl_pc_thunk_\r\()x
.Lfl_pc\@:
        addl $\table - .Lfl_pc\@, %e\r\()x
        addl (%e\r\()x, %\idx, 4), %e\r\()x
        jmp *%e\r\()x
        .endif
        .endm

        // The same with the scratch register named in full (32- and 64-bit
        // names), for tables reached while eax/ecx/edx are all taken.
        .macro FL_JUMP_REG mode, table, idx, r32, r64
        .if \mode == 64
        leal \table(%rip), %\r32
        addl (%\r32, %\idx, 4), %\r32
        jmp *%\r64
        .else
        .error "FL_JUMP_REG is for 64-bit code"
        .endif
        .endm

        // Push and pop of a saved register in either mode (r = bx, si, di, bp).
        .macro FL_PUSH mode, r
        .if \mode == 64
        pushq %r\r
        .else
        pushl %e\r
        .endif
        .endm
        .macro FL_POP mode, r
        .if \mode == 64
        popq %r\r
        .else
        popl %e\r
        .endif
        .endm

        // Byte offset from the stack pointer of argument word i after
        // `saved` registers were pushed.
#define FL_ARG(mode, saved, i) ((mode) / 8 + (saved) * ((mode) / 8) + 4 * (i))

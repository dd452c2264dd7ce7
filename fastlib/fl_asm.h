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
//
// A 64-bit value must never stay in rax, rcx, rdx, rbx, rsp, rbp, rsi or rdi
// across more than one instruction in wide code: a signal taken in 64-bit
// code of a 32-bit process returns with their upper halves cleared. Wide
// code keeps such values in xmm0-xmm7 (r8-r15 belong to the caller).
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

        // Pops the saved registers named, in the order given, and returns.
        .macro FL_LEAVE mode, regs:vararg
        .irp r, \regs
        FL_POP \mode, \r
        .endr
        ret
        .endm

        // Instances `entry [args,] k` for k = first .. count - 1 of a macro
        // that makes one straight-line entry (or loop) for the value k. Only
        // the step that spells k as a number runs in the alternate macro
        // mode; the entry itself expands in the normal one.
        .macro FL_ENTRIES entry, count, first=0, args:vararg
        .set fl_k, \first
        .rept \count - \first
        .altmacro
        FL_ENTRY_AT \entry, %fl_k, \args
        .set fl_k, fl_k + 1
        .endr
        .endm
        .macro FL_ENTRY_AT entry, k, args:vararg
        .noaltmacro
        .ifb \args
        \entry \k
        .else
        \entry \args, \k
        .endif
        .endm

        // Jump table `name` of count entries, entry k the offset of label
        // <prefix>k from the table; entries below `first` are 0.
        .macro FL_TABLE name, prefix, count, first=0
        .p2align 2
\name\():
        .rept \first
        .long 0
        .endr
        .altmacro
        .set fl_k, \first
        .rept \count - \first
        FL_TABLE_ENTRY \name, \prefix, %fl_k
        .set fl_k, fl_k + 1
        .endr
        .noaltmacro
        .endm
        .macro FL_TABLE_ENTRY table, prefix, k
        .long \prefix\k - \table
        .endm

        // Stores k bytes from offset `off` in pieces: k / big pieces of big
        // bytes, then one piece of each smaller power of two whose bit is set
        // in k; largest first (order = down) or, for k < 2 * big, smallest
        // first (order = up). `store size, offset` emits one store.
        .macro FL_PIECES store, k, off, big, order=down
        .set fl_off, \off
        .ifc \order, down
        .rept \k / \big
        \store \big, fl_off
        .set fl_off, fl_off + \big
        .endr
        .irp s, 8, 4, 2, 1
        .if \s < \big && (\k / \s) % 2
        \store \s, fl_off
        .set fl_off, fl_off + \s
        .endif
        .endr
        .else
        .irp s, 1, 2, 4, 8, 16
        .if \s <= \big && (\k / \s) % 2
        \store \s, fl_off
        .set fl_off, fl_off + \s
        .endif
        .endr
        .endif
        .endm

        // Copies n bytes (16, 32 or 64) as n / 16 vectors in xmm0 and up,
        // all loaded (ld) before any is stored (st), and moves esi and edi
        // on by n, ecx down by n. dir = 1: the n bytes from esi and edi up;
        // dir = -1: the n bytes below them, vector v at -16 * (v + 1).
        .macro FL_COPY_BLOCK n, ld, st, dir=1
        .irp v, 0, 1, 2, 3
        .if \v < \n / 16
        .if \dir > 0
        \ld 16*\v(%esi), %xmm\v
        .else
        \ld -16*(\v+1)(%esi), %xmm\v
        .endif
        .endif
        .endr
        .irp v, 0, 1, 2, 3
        .if \v < \n / 16
        .if \dir > 0
        \st %xmm\v, 16*\v(%edi)
        .else
        \st %xmm\v, -16*(\v+1)(%edi)
        .endif
        .endif
        .endr
        .if \dir > 0
        addl $\n, %esi
        addl $\n, %edi
        .else
        subl $\n, %esi
        subl $\n, %edi
        .endif
        subl $\n, %ecx
        .endm

        // Byte offset from the stack pointer of argument word i after
        // `saved` registers were pushed.
#define FL_ARG(mode, saved, i) ((mode) / 8 + (saved) * ((mode) / 8) + 4 * (i))

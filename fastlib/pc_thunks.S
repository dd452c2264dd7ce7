// Program-counter thunks of the 32-bit routines: load the return address,
// which is the address of the instruction after the call, into a register.
#include "fastlib/fl_asm.h"

        .text
        .code32
        .irp r, ax, cx, dx
        .globl fl_pc_thunk_\r
        .hidden fl_pc_thunk_\r
        .type fl_pc_thunk_\r, @function
        .p2align 4
fl_pc_thunk_\r:
        movl (%esp), %e\r
        ret
        .size fl_pc_thunk_\r, . - fl_pc_thunk_\r
        .endr

        .section .note.GNU-stack, "", @progbits

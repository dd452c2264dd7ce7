// Exits from 64-bit translated code to the host, and the 64-to-32 call path.
//
// The 22 host-bound exits are consecutive 68-byte slots; exit k spills the
// guest registers, the guest sp and eax into the ThreadRecord and leaves
// through FarPointerTable entry k for host entry 20 + k. call_32_from_64
// starts where the last slot ends (the host takes that address as the end
// of the exits). The eight reason-code exits follow in 64-byte slots.
#include "glue64/glue64.h"

        .text
        .code64
        .balign 64
GLUE_LABEL host_exit_0_64
        .irp k, 0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21
.Lhost_exit_\k:
        movl %eax, TR_SAVED_EAX(%rbp)
        SPILL_GUEST
        movl %esp, TR_HOME_SP(%rbp)
        movl $1, TR_SP_STORED(%rbp)
        FAR_JUMP \k
        .if . - .Lhost_exit_\k > HOST_EXIT_SLOT
        .error "host-bound exit does not fit its slot"
        .endif
        .fill HOST_EXIT_SLOT - (. - .Lhost_exit_\k), 1, 0xcc
        .endr

        // call_32_from_64: near-called with ecx = a 32-bit routine and its
        // argument words directly above the return address. The routine runs
        // on this stack (call landing in switch.S); the return landing
        // reloads the guest registers from their home slots, so a routine
        // that rewrites a home slot changes what the caller sees.
GLUE_FUNC call_32_from_64
        SPILL_GUEST
        FAR_JUMP FPT_CALL
GLUE_END call_32_from_64

        // pending_event_call_64: runs the host's pending-event service
        // s_000051 through the call path, on a 16-byte aligned stack; keeps
        // rdx, changes rax and rcx (and takes r8..r15, esi and edi from
        // their home slots, as every return from 32-bit code does).
        .balign 16
GLUE_FUNC pending_event_call_64
        pushq %rdx
        movl %esp, %eax
        andl $-16, %esp
        subl $48, %esp
        movl %eax, 28(%rsp)
        leal pending_event_32(%rip), %ecx
        call call_32_from_64
        movl 28(%rsp), %esp
        popq %rdx
        ret
GLUE_END pending_event_call_64

        .code32
pending_event_32:
        subl $12, %esp
        GOT_BASE_ECX
        call *s_000051@GOT(%ecx)
        addl $12, %esp
        ret
        .code64

        // Reason-code exits: the spill of a host-bound exit without eax.
        .macro reason_exit code, entry
        .balign REASON_EXIT_SLOT, 0xcc
GLUE_FUNC reason_exit_\code\()_64
        SPILL_GUEST
        movl %esp, TR_HOME_SP(%rbp)
        movl $1, TR_SP_STORED(%rbp)
        FAR_JUMP \entry
GLUE_END reason_exit_\code\()_64
        .if . - reason_exit_\code\()_64 > REASON_EXIT_SLOT
        .error "reason-code exit does not fit its slot"
        .endif
        .endm
        REASON_CODES reason_exit
        .balign REASON_EXIT_SLOT, 0xcc
        .code32

        // The host-bound exit table of record word 3.
        .section .data.rel.ro.host_exit_table, "aw"
        .balign 4
        .globl host_exit_table
        .hidden host_exit_table
        .type host_exit_table, @object
host_exit_table:
        .irp k, 0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21
        .long .Lhost_exit_\k
        .endr
        .size host_exit_table, . - host_exit_table

        .section .note.GNU-stack, "", @progbits

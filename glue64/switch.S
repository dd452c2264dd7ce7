// Mode switching: the FarPointerTable and the landings it points to.
//
// 64-bit code leaves for 32-bit code by a far jump through one entry of the
// table; the 32-bit landings below continue on the same stack pointer. The
// only way back into 64-bit code is the return landing of the call path.
//
// The 32-bit landings lie in this order: host-entry landings 0..21, the call
// landing, the lookup-miss landing, the reason-code landings. The miss
// landing ends with its call of s_000016, so that a return from it falls
// into the landing of reason code 1.
#include "glue64/glue64.h"

        .section .data.rel.FarPointerTable, "aw"
        .balign 64
        .globl FarPointerTable
        .hidden FarPointerTable
        .type FarPointerTable, @object
FarPointerTable:
        .long 1, 2, 2, 0
        .irp n, 20,21,22,23,24,25,26,27,28,29,30,31,32,33,34,35,36,37,38,39,40,41
        .long host_landing_\n, SEL_CODE32
        .endr
        .long call_landing_32, SEL_CODE32
        .long call_return_64, SEL_CODE64
        .long miss_landing_32, SEL_CODE32
        .macro fpt_reason code, entry
        .long reason_landing_\code, SEL_CODE32
        .endm
        REASON_CODES fpt_reason
        .size FarPointerTable, . - FarPointerTable
        .if . - FarPointerTable - FPT_HEADER_BYTES - 8 * FPT_ENTRIES
        .error "FarPointerTable has the wrong number of entries"
        .endif

        .text
        .code32
        .balign 16

        // Host-entry landing of exit k = n - 20: leave translated code, take
        // the host stack and jump (no return address) to host entry n. ebp
        // still holds the ThreadRecord; the guest MXCSR stays in force.
        .irp n, 20,21,22,23,24,25,26,27,28,29,30,31,32,33,34,35,36,37,38,39,40,41
host_landing_\n:
        movl $RUN_STATE_HOST, TR_RUN_STATE(%ebp)
        movl TR_HOST_ESP(%ebp), %esp
        GOT_BASE_ECX
        jmp *s_0000\n@GOT(%ecx)
        .endr

        // Call landing of call_32_from_64. The stack holds the 8-byte return
        // address of the 64-bit caller, the argument area above it. The
        // return address is kept in bytes 20..27 of the area while the
        // routine in ecx runs; what those bytes held before is kept in esi
        // and edi (already in their home slots, and preserved by the routine)
        // and put back afterwards.
call_landing_32:
        movl 28(%esp), %esi
        movl 32(%esp), %edi
        movl 0(%esp), %edx
        movl %edx, 28(%esp)
        movl 4(%esp), %edx
        movl %edx, 32(%esp)
        addl $8, %esp
        call *%ecx
        subl $8, %esp
        movl 28(%esp), %ecx
        movl %ecx, 0(%esp)
        movl 32(%esp), %ecx
        movl %ecx, 4(%esp)
        movl %esi, 28(%esp)
        movl %edi, 32(%esp)
        GOT_BASE_ECX
        leal FarPointerTable@GOTOFF+FPT_HEADER_BYTES+8*FPT_RETURN(%ecx), %ecx
        ljmpl *(%ecx)

        // Lookup-miss landing: the lookup has spilled the guest registers and
        // stored the pc. Finish the exit, switch to the host's MXCSR and
        // stack, and call s_000016; a return goes on to reason code 1.
miss_landing_32:
        movl %eax, TR_SAVED_EAX(%ebp)
        movl %esp, TR_HOME_SP(%ebp)
        movl $1, TR_SP_STORED(%ebp)
        movl $RUN_STATE_HOST, TR_RUN_STATE(%ebp)
        stmxcsr TR_GUEST_MXCSR(%ebp)
        ldmxcsr TR_HOST_MXCSR(%ebp)
        movl TR_HOST_ESP(%ebp), %esp
        GOT_BASE_ECX
        call *s_000016@GOT(%ecx)

        // Reason-code landings: hand the thread to the dispatcher with the
        // code. The argument is pushed so that the call is made with the
        // host stack as aligned as word 2336 is.
        .macro reason_landing code, entry
reason_landing_\code:
        movl $RUN_STATE_HOST, TR_RUN_STATE(%ebp)
        movl TR_HOST_ESP(%ebp), %esp
        GOT_BASE_ECX
        subl $12, %esp
        pushl $\code
        call *s_000009@GOT(%ecx)
        ud2
        .endm
        REASON_CODES reason_landing

        // Return landing of call_32_from_64 (64-bit): what 32-bit code left
        // in the upper halves is undefined, so the two pointers that are
        // used as 64-bit registers are made zero-extended again.
        .code64
        .balign 16
call_return_64:
        movl %ebp, %ebp
        movl %esp, %esp
        RELOAD_GUEST
        ret
        .code32

        .section .note.GNU-stack, "", @progbits

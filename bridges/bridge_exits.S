// The exits all bridges share, and the GOT thunk. A bridge jumps here with
// ebx = GOT base, esi = ThreadRecord, edi = GuestCpuState and a 16-byte
// aligned esp whose top words it no longer needs. None of them returns.
#include "bridges/bridge_protocol.h"

        .text

        .globl bridge_pc_thunk_bx
        .hidden bridge_pc_thunk_bx
        .type bridge_pc_thunk_bx, @function
        .p2align 4
bridge_pc_thunk_bx:
        movl (%esp), %ebx
        ret
        .size bridge_pc_thunk_bx, . - bridge_pc_thunk_bx

// The leave test fired: resume the guest at its return address with the
// result already in r0/r1.
        .globl bridge_dispatch_exit
        .hidden bridge_dispatch_exit
        .type bridge_dispatch_exit, @function
        .p2align 4
bridge_dispatch_exit:
        movl CPU_LR(%edi), %eax
        movl %eax, CPU_PC(%edi)
        movl $0, CPU_EXIT_WORD(%edi)
        movl $RUN_STATE_HOST, TR_RUN_STATE(%esi)
        movl $0, (%esp)
        call *s_000009@GOT(%ebx)
        ud2
        .size bridge_dispatch_exit, . - bridge_dispatch_exit

// No native function for the index: nothing of the guest changes but
// exit_word; the host learns of it from native_missing of a freshly fetched
// ThreadRecord.
        .globl bridge_missing_exit
        .hidden bridge_missing_exit
        .type bridge_missing_exit, @function
        .p2align 4
bridge_missing_exit:
        movl $0, CPU_EXIT_WORD(%edi)
        movl $RUN_STATE_HOST, TR_RUN_STATE(%esi)
        movl thread_context_key@GOTOFF(%ebx), %eax
        movl %eax, (%esp)
        call *thread_context_getter@GOTOFF(%ebx)
        movl TR_HOST_THREAD(%eax), %eax
        movb $1, HT_NATIVE_MISSING(%eax)
        movl $0, (%esp)
        call *s_000009@GOT(%ebx)
        ud2
        .size bridge_missing_exit, . - bridge_missing_exit

// The guarded bridge refused the call: reported like a missing function,
// through the ThreadRecord fetched at entry.
        .globl bridge_refusal_exit
        .hidden bridge_refusal_exit
        .type bridge_refusal_exit, @function
        .p2align 4
bridge_refusal_exit:
        movl $0, CPU_EXIT_WORD(%edi)
        movl TR_HOST_THREAD(%esi), %eax
        movb $1, HT_NATIVE_MISSING(%eax)
        movl $RUN_STATE_HOST, TR_RUN_STATE(%esi)
        movl $0, (%esp)
        call *s_000009@GOT(%ebx)
        ud2
        .size bridge_refusal_exit, . - bridge_refusal_exit

        .section .note.GNU-stack, "", @progbits

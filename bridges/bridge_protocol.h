// The protocol every bridge shares, as assembler macros. The generated
// bridges (tools/gen_bridges.py) are each one expansion of these around the
// straight-line marshalling of their own kind.
//
// Inside a bridge:
//   ebx  GOT base          esi  ThreadRecord T      edi  GuestCpuState C
//   ebp  native function F (after the lookup)
//   esp  16-byte aligned; [esp + 0 ...] the native's argument slots,
//        [esp + frame - 4] the snapshot of s_000008, below it the words
//        fetched before the argument copy (environment word, wrappers).
// The shared exits (bridge_exits.S) expect exactly this state.
#pragma once
#include "kzo/thread_record.h"

#ifdef __ASSEMBLER__

// Entry: save the callee-saved registers, make the frame (frame % 16 == 12,
// so that esp is 16-byte aligned below it), find the GOT, fetch T and C.
        .macro BRIDGE_ENTER frame
        pushl %ebp
        pushl %ebx
        pushl %esi
        pushl %edi
        subl $\frame, %esp
        call bridge_pc_thunk_bx
        addl $_GLOBAL_OFFSET_TABLE_, %ebx
        movl thread_context_key@GOTOFF(%ebx), %eax
        movl %eax, (%esp)
        call *thread_context_getter@GOTOFF(%ebx)
        movl %eax, %esi
        movl TR_CPU(%esi), %edi
        .endm

// In-place wrapping of the structure whose address is guest register r\reg.
        .macro BRIDGE_WRAP_IN_PLACE reg
        movl CPU_R(\reg)(%edi), %eax
        movl %eax, (%esp)
        call bridge_wrap_in_place
        .endm

// The guard of the guarded bridge: refuse when the host says the word at
// r3 + 36 is a guest callback.
        .macro BRIDGE_GUARD
        movl CPU_R(3)(%edi), %eax
        movl %eax, (%esp)
        call bridge_guard_refuses
        testl %eax, %eax
        jnz bridge_refusal_exit
        .endm

// Lookup of the native function, run_state 3 and the snapshot of s_000008.
        .macro BRIDGE_LOOKUP frame
        movl \frame + 20(%esp), %eax
        movl s_000014@GOT(%ebx), %edx
        movl (%edx,%eax,8), %ebp
        testl %ebp, %ebp
        jz bridge_missing_exit
        movl $RUN_STATE_NATIVE, TR_RUN_STATE(%esi)
        movl s_000008@GOT(%ebx), %eax
        movl (%eax), %eax
        movl %eax, \frame - 4(%esp)
        .endm

// The environment word, fetched through the getter once run_state is 3.
        .macro BRIDGE_ENV_WORD to
        movl thread_context_key@GOTOFF(%ebx), %eax
        movl %eax, (%esp)
        call *thread_context_getter@GOTOFF(%ebx)
        movl TR_ENV_BLOCK(%eax), %eax
        movl ENV_WORD(%eax), %eax
        movl %eax, \to(%esp)
        .endm

// A callback argument: the guest word (already in eax) goes through s_000013
// with its signature string; the wrapper lands in the frame at \to.
        .macro BRIDGE_WRAP_ARG sig, to
        movl %eax, (%esp)
        leal \sig@GOTOFF(%ebx), %eax
        movl %eax, 4(%esp)
        call *s_000013@GOT(%ebx)
        movl %eax, \to(%esp)
        .endm

// After the result stores: run_state 1, the full barrier, the leave test
// (s_000008 against the snapshot, s_000017 against the bit mask of leaving
// values) and the ordinary return. The two words' GOT entries are read
// before the barrier so that only the loads of the words wait for it.
        .macro BRIDGE_LEAVE frame, mask
        movl s_000017@GOT(%ebx), %ecx
        movl s_000008@GOT(%ebx), %edx
        movl $RUN_STATE_TRANSLATED, TR_RUN_STATE(%esi)
        lock addl $0, (%esp)
        movl (%ecx), %eax
        movl (%edx), %edx
        cmpl \frame - 4(%esp), %edx
        jne bridge_dispatch_exit
        cmpl $31, %eax
        ja 1f
        movl $\mask, %ecx
        btl %eax, %ecx
        jc bridge_dispatch_exit
1:      addl $\frame, %esp
        popl %edi
        popl %esi
        popl %ebx
        popl %ebp
        ret
        .endm

#endif

// Byte offsets inside the host-owned records. These offsets are part of the
// interface with the host. Plain macros so that assembler sources share them.
#pragma once

// ThreadRecord
#define TR_CPU 4                  // address of the GuestCpuState (record + 64)
#define TR_HOST_THREAD 8          // address of the host thread record (record + 512)
#define TR_ENV_BLOCK 12           // address of the environment block (record + 10592)
#define TR_RUN_STATE 16
#define TR_THREAD_TOKEN 28
#define TR_HOME_SLOT(i) (64 + 4 * (i))   // home slot of guest register ri
#define TR_HOME_SP 116
#define TR_HOME_LR 120
#define TR_HOME_PC 124
#define TR_SAVED_EAX 384
#define TR_GUEST_MXCSR 404
#define TR_EXCLUSIVE_VALUE 2304   // = host_thread + 1792
#define TR_HOST_MXCSR 2324
#define TR_HOST_ESP 2336
#define TR_SP_STORED 2344
#define TR_SHARED_LOOKUP 2388
#define TR_LOOKUP_CACHE 2400      // 8192 bytes
#define TR_PENDING_FLAG 10896     // = env_block + 304

#define TR_CPU_OFFSET 64
#define TR_HOST_THREAD_OFFSET 512
#define TR_ENV_BLOCK_OFFSET 10592
#define TR_MIN_SIZE 16384
#define TR_ALIGNMENT 64

// Host thread record (reached through TR_HOST_THREAD)
#define HT_EXCLUSIVE_VALUE 1792   // 8 bytes, low word first
#define HT_NATIVE_MISSING 1860    // byte

// Environment block (reached through TR_ENV_BLOCK)
#define ENV_WORD 44
#define ENV_PENDING_FLAG 304

// GuestCpuState
#define CPU_R(i) (4 * (i))
#define CPU_SP 52
#define CPU_LR 56
#define CPU_PC 60
#define CPU_VFP 64                // S n at 64+4n, D n at 64+8n, Q n at 64+16n
#define CPU_FP_MXCSR_IMAGE 340
#define CPU_FP_NZCV 344
#define CPU_FP_QC 346
#define CPU_FP_STRIDE 348
#define CPU_FP_LEN 349
#define CPU_FP_AHP 352
#define CPU_FP_DN 356
#define CPU_EXIT_WORD 376

// run_state values written by the library
#define RUN_STATE_HOST 0
#define RUN_STATE_TRANSLATED 1
#define RUN_STATE_NATIVE 3

// Code segment selectors of the x86-64 Linux kernel
#define SEL_CODE32 0x23
#define SEL_CODE64 0x33

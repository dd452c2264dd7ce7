/* The host's numbered services, as the library calls them.
 * Every function uses the i386 C convention. Declared once; the library, the
 * stand-in host, the tests and a host's own sources all include this file
 * (C99 or C++11 and later). */
#pragma once

#include "kzo/interface_numbers.h"

#ifndef __ASSEMBLER__
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif
// Registration: receives the InterfaceRecord once at load; result ignored.
void s_000001(const uint32_t* record);
// Makes a page writable: (page address, 4096, 3). Result ignored.
int s_000004(uint32_t page, uint32_t length, uint32_t protection);
// Host-wide word; a change across a native call sends the thread to the dispatcher.
extern volatile uint32_t s_000008;
// Hands the thread to the host dispatcher with an exit code. Never returns.
__attribute__((noreturn)) void s_000009(uint32_t exit_code);
// The calling thread's owner token (compared for equality only).
uint32_t s_000012(void);
// Wraps a guest callback: (guest value, callback signature) -> native-callable value.
uint32_t s_000013(uint32_t guest_value, const char* signature);
// HostFunctionTable: 8-byte entries, word 0 = native function address or 0.
extern uint32_t s_000014[KZO_NATIVE_FUNCTION_COUNT][2];
// Called by the 64-bit lookup-miss exit.
void s_000016(void);
// Host-wide state word read after a native call (2, 3, 4, 6 and 7 leave).
extern volatile uint32_t s_000017;
// The 22 host entries s_000020..s_000041 are entered by jump from the exit
// landings; they are not called from C.
void s_000020(void); void s_000021(void); void s_000022(void); void s_000023(void);
void s_000024(void); void s_000025(void); void s_000026(void); void s_000027(void);
void s_000028(void); void s_000029(void); void s_000030(void); void s_000031(void);
void s_000032(void); void s_000033(void); void s_000034(void); void s_000035(void);
void s_000036(void); void s_000037(void); void s_000038(void); void s_000039(void);
void s_000040(void); void s_000041(void);
// Does the thread's pending work and returns.
void s_000051(void);
// Forwarding targets: three 32-bit arguments, 64-bit result passed back as is.
uint64_t s_000053(uint32_t a, uint32_t b, uint32_t c);
uint64_t s_000060(uint32_t a, uint32_t b, uint32_t c);
// Nonzero when the address must go through s_000013 before native code holds it.
uint32_t s_000054(uint32_t address);
#ifdef __cplusplus
}
#endif
#endif

/* What the skeleton's libbrevant.so gives its program besides the numbered
 * services that libkzo.so imports. */
#pragma once
#include <stdint.h>

/* The InterfaceRecord that libkzo.so handed to s_000001 while it was being
 * loaded; 0 before that. */
const uint32_t* brevant_record(void);

/* The thread-context getter that the program installs through record word 9:
 * returns the calling thread's ThreadRecord (the one given to
 * brevant_set_thread_record on this thread). */
uint8_t* brevant_thread_record(uint32_t key);
void brevant_set_thread_record(uint8_t* record);
#define BREVANT_CONTEXT_KEY 0x6b7a6fu

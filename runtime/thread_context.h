// The thread-context getter installed by the host through set_thread_context.
// Every user calls it afresh; nothing caches the ThreadRecord it returns.
#pragma once
#include <stdint.h>

#pragma GCC visibility push(hidden)
extern "C" {
typedef uint8_t* (*ThreadContextGetter)(uint32_t key);
extern ThreadContextGetter thread_context_getter;
extern uint32_t thread_context_key;
void set_thread_context(ThreadContextGetter getter, uint32_t key);
uint32_t image_size(void);
}

namespace kzo {
inline uint8_t* current_thread_record() { return thread_context_getter(thread_context_key); }
}  // namespace kzo
#pragma GCC visibility pop

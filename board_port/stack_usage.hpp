// How much of a thread's stack has never been used: stacks are filled with
// HK_STACK_FILL_BYTE when their thread is created and grow down towards
// their base, so the fill words still intact from the base up are the
// stack's untouched margin. Used by the stack check and the thread report.
#pragma once

#include "platform/kernel/HK_Kernel.hpp"

#include <cstdint>

// Bytes from base up, in whole words, that still hold the fill; at most size.
uint32_t hk_stack_free(const uint8_t *base, uint32_t size);

// A thread's stack: the main thread runs on the process stack (no working
// area of its own, or the process stack as one); every other thread's
// record sits just above its stack, so the stack runs from its working
// area's base up to the record. size is 0 when that is not so.
void hk_thread_stack(const thread_t *tp, uint8_t *&base, uint32_t &size);

// Copies the first characters of a thread's name into a field of n bytes,
// unterminated when the name fills it (as the records that carry names
// allow); the rest of the field is left as it was.
void hk_copy_thread_name(char *field, uint32_t n, const char *name);

// How much of a thread's stack has never been used: stacks are filled with
// HK_STACK_FILL_BYTE when their thread is created and grow down towards
// their base, so the fill words still intact from the base up are the
// stack's untouched margin. Used by the stack check and the thread report.
#pragma once

#include <cstdint>

// Bytes from base up, in whole words, that still hold the fill; at most size.
uint32_t hk_stack_free(const uint8_t *base, uint32_t size);

#pragma once
// ExpectDelay: declares a long main-thread wait for the rest of the scope,
// so the stall monitor does not take it for a lock-up.
//
//   EXPECT_DELAY_MS(3000);   // until the end of the enclosing block

#include <cstdint>

class ExpectDelay {
public:
    // Calls expect_delay_ms(ms) of the HAL scheduler.
    explicit ExpectDelay(uint32_t ms);
    // Calls expect_delay_ms(0).
    ~ExpectDelay();

    ExpectDelay(const ExpectDelay &) = delete;
    ExpectDelay &operator=(const ExpectDelay &) = delete;
};

#ifndef HK_JOIN_NAME
#define HK_JOIN_NAME_(a, b) a##b
#define HK_JOIN_NAME(a, b) HK_JOIN_NAME_(a, b)
#endif
#define EXPECT_DELAY_MS(ms) ExpectDelay HK_JOIN_NAME(_expect_delay, __COUNTER__)(ms)

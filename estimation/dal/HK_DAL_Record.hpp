#pragma once
// HK_DAL_Record: one replay record's payload followed by its write-failed
// flag, the unit HK_DAL::WriteLogMessage compares and writes. The flag
// makes a failed write repeat at the next opportunity even when the
// payload has not changed since.

#include <cstdint>

template <typename T> struct __attribute__((packed)) HK_DAL_Record {
    T body{};
    uint8_t write_failed = 0;
};

#pragma once
// HK_LogFormat: the binary log's wire format in one place. Every record
// is 0xA3 0x95 <id> followed by its fields packed without padding,
// little-endian, in the order of the message's format letters; the letter
// set, the unit and multiplier tables, and the builders of the
// self-describing records (FMT, FMTU, UNIT, MULT) live here, so the
// front end, the back ends and the start-up writers all encode alike.
//
// Everything here is pure: no locks, no clock, callable from any thread.

#include "core/logger/LogStructure.hpp"

#include <cstdarg>
#include <cstddef>
#include <cstdint>

class HK_LogFormat {
public:
    struct UnitEntry {
        char letter;
        const char *text;
    };
    struct MultEntry {
        char letter;
        float factor;
    };

    static constexpr uint8_t NUM_UNITS = 36;
    static constexpr uint8_t NUM_MULTS = 15;
    static const UnitEntry units[NUM_UNITS];
    static const MultEntry multipliers[NUM_MULTS];

    // Largest record any message can have: 3 + 16 letters of 64 bytes
    // would exceed a uint8 length, so lengths above 255 are refused.
    static constexpr uint16_t MAX_RECORD_LEN = 255;

    // Payload bytes of format letter c, or 0 when c is not a format letter.
    static uint8_t letter_size(char c);

    // Record length (3 + the sum of the letter sizes) of fmt, or 0 when fmt
    // is empty, holds a letter outside the set, has more than 16 letters or
    // gives more than 255 bytes.
    static uint16_t record_length(const char *fmt);

    // Builders of the description records. Each fills buf (at least the
    // record's length) and returns the length written.
    static uint8_t fmt_record(uint8_t *buf, uint8_t type, uint8_t length, const char *name,
                              const char *format, const char *labels);
    static uint8_t fmtu_record(uint8_t *buf, uint64_t time_us, uint8_t type, const char *units,
                               const char *mults);
    static uint8_t unit_record(uint8_t *buf, uint64_t time_us, const UnitEntry &unit);
    static uint8_t mult_record(uint8_t *buf, uint64_t time_us, const MultEntry &mult);

    // Encodes a record of message id from the arguments in ap, one per
    // letter of fmt: b B M c C h H as int, e E i I L as int32/uint32, f and
    // d as double (floats are promoted), q Q as 64-bit integers, n N Z as
    // text pointers (copied up to 4/16/64 characters, zero-filled; null
    // gives zeros), a as a pointer to 32 int16 (null gives zeros).
    // Returns the record length, or 0 when fmt is invalid or buf_len is
    // too small (nothing useful is left in buf then).
    static uint16_t encode(uint8_t *buf, uint16_t buf_len, uint8_t id, const char *fmt, va_list ap);
    // The same with the arguments inline.
    static uint16_t pack(uint8_t *buf, uint16_t buf_len, uint8_t id, const char *fmt, ...);

    // Copies up to n characters of text into dst and zero-fills the rest
    // (no terminator when text fills all n).
    static void copy_text(uint8_t *dst, const char *text, size_t n);
};

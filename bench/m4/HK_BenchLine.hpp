// HK_BenchLine: one line of the benchmark report, built in a fixed buffer
// with left- and right-aligned columns and fixed-point numbers.
//
// The report does not lean on the system's printing engine, because that
// engine is among the code measured: a fault in it must not garble the
// report that shows its cost. Nor does it use the runtime library's
// printf, which would bring a heap and locale code into the image. The
// report needs only texts, whole numbers and numbers with one decimal.
// Text beyond the buffer is cut off, never written past it.
#pragma once

#include <cstddef>
#include <cstdint>

class HK_BenchLine {
public:
    static constexpr size_t CAPACITY = 160; // characters, without the NUL

    // Appends text as it stands. Precondition: text is not null.
    HK_BenchLine &text(const char *text);

    // Appends text, then spaces up to width characters in all.
    HK_BenchLine &left(const char *text, size_t width);

    // Appends value in decimal, right-aligned in width characters.
    HK_BenchLine &right(uint64_t value, size_t width);

    // Appends value_milli / 1000 rounded to one decimal ("12.3"),
    // right-aligned in width characters.
    HK_BenchLine &right_tenths(uint64_t value_milli, size_t width);

    // The line so far, NUL-terminated; valid until the next change.
    const char *c_str() const { return _buf; }

    // Characters in the line so far.
    size_t length() const { return _len; }

    // Empties the line.
    void clear();

private:
    void put(char c);
    void right_text(const char *text, size_t width);

    char _buf[CAPACITY + 1] = {};
    size_t _len = 0;
};

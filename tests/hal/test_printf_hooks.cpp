// The runtime-library replacements (called directly here: the host build
// wraps nothing) and the stream side of the engine.

#include "hal/BetterStream.hpp"
#include "hal/print_vprintf.hpp"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" {
int __wrap_snprintf(char *str, size_t size, const char *format, ...);
int __wrap_asprintf(char **strp, const char *format, ...);
}

namespace {

TEST(RuntimeHooks, SnprintfUsesTheEngine)
{
    char buf[16];
    // A size of 4 leaves room for three digits and the terminator, so "123" is stored. The result
    // is still 5, the length of the whole text, which is how a caller detects a cut.
    EXPECT_EQ(__wrap_snprintf(buf, 4, "%u", 12345u), 5);
    EXPECT_STREQ(buf, "123");
    // The seven digits of 1234567 use up the cap, so no decimals follow, but the point is still
    // printed: 7 + 1 = 8 characters.
    EXPECT_EQ(__wrap_snprintf(buf, sizeof(buf), "%.2f", 1234567.0), 8);
    EXPECT_STREQ(buf, "1234567.") << "the engine's digit cap, not the host's printf";
}

TEST(RuntimeHooks, AsprintfAllocatesTheExactText)
{
    char *out = nullptr;
    EXPECT_EQ(__wrap_asprintf(&out, "%s-%d", "id", 42), 5);
    ASSERT_NE(out, nullptr);
    EXPECT_STREQ(out, "id-42");
    free(out);

    // A marker address that is only compared, never dereferenced or freed. It shows that a refused
    // call leaves the caller's pointer as it was.
    char *untouched = reinterpret_cast<char *>(0x1);
    EXPECT_EQ(__wrap_asprintf(&untouched, "%s", ""), -1) << "an empty text is refused";
    EXPECT_EQ(untouched, reinterpret_cast<char *>(0x1));
    EXPECT_EQ(__wrap_asprintf(nullptr, "x"), -1);
}

// A stream that takes only its first few bytes.
class LimitedStream : public HK_HAL::BetterStream {
public:
    using HK_HAL::BetterStream::read;
    using HK_HAL::BetterStream::write;

    explicit LimitedStream(size_t limit) : _limit(limit) {}
    std::string text;
    size_t write(uint8_t c) override
    {
        // The stored text doubles as the count of accepted bytes. Writing stops at _limit, which
        // also keeps the subtraction in txspace() from wrapping below zero.
        if (text.size() >= _limit) {
            return 0;
        }
        text += char(c);
        return 1;
    }
    size_t write(const uint8_t *buffer, size_t size) override
    {
        // The loop goes on after a refused byte, but a full stream stays full, so the sum is the
        // length of the accepted prefix.
        size_t n = 0;
        for (size_t i = 0; i < size; i++) {
            n += write(buffer[i]);
        }
        return n;
    }
    uint32_t available() override { return 0; }
    bool read(uint8_t &) override { return false; }
    bool discard_input() override { return true; }
    uint32_t txspace() override { return uint32_t(_limit - text.size()); }

private:
    size_t _limit;
};

int print(HK_HAL::BetterStream &s, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    const int r = HK_HAL::print_vprintf(&s, format, ap);
    va_end(ap);
    return r;
}

TEST(StreamPrinting, ReturnsTheLastWriteResult)
{
    struct Case {
        size_t limit;
        int expected;
        const char *text;
    };
    // With limit 2, 'v' and '=' are stored and the digits refused, so the last write gives 0. With
    // limit 100 the last write gives 1, not the 4 characters printed.
    const Case cases[] = {{100, 1, "v=12"}, {2, 0, "v="}};
    for (const Case &c : cases) {
        LimitedStream s(c.limit);
        EXPECT_EQ(print(s, "v=%d", 12), c.expected) << c.limit;
        EXPECT_EQ(s.text, c.text) << c.limit;
    }
    LimitedStream s(10);
    EXPECT_EQ(print(s, ""), 0) << "nothing written";
    s.printf("%s", "ab");
    // This overload comes from the base class. Without the using-declarations, the overrides named
    // write would hide it.
    EXPECT_EQ(s.write("cd"), 2U);
    EXPECT_EQ(s.text, "abcd");
    uint8_t buf[4];
    EXPECT_EQ(s.read(buf, 4), 0) << "no input: default read stops at once";
}

} // namespace

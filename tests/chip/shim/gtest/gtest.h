// The part of GoogleTest's interface the kernel tests use, for running
// them on the emulated chip: TEST, the EXPECT_ and ASSERT_ comparisons with
// streamed messages. Tests register themselves at static construction;
// HK_ChipTestMain.cpp runs them and prints the outcome on the console.
#pragma once
#pragma GCC system_header

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>

namespace hk_chip_test {

using TestBody = void (*)();

// A node in a linked list of tests, chained through next. The strings are not copied here, so they
// must outlive the run; TEST passes literals, which do.
struct TestCase {
    const char *suite;
    const char *name;
    TestBody body;
    TestCase *next;
};

// Appends a test to the run list (static construction order).
struct Registrar {
    Registrar(const char *suite, const char *name, TestBody body);
    // The node sits inside the static registrar itself, so its address stays good for as long as
    // the list is walked.
    TestCase tc;
};

// A failure message being put together.
class Message {
public:
    // The first matching branch wins, so the order matters: bool is also an integral type and
    // would otherwise print as a number. A char is integral too, so streaming 'A' gives 65.
    template <typename T> Message &operator<<(const T &v)
    {
        if constexpr (std::is_same_v<T, bool>) {
            append(v ? "true" : "false");
        } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
            append_signed(static_cast<long long>(v));
        } else if constexpr (std::is_integral_v<T>) {
            append_unsigned(static_cast<unsigned long long>(v));
        } else if constexpr (std::is_enum_v<T>) {
            append_signed(static_cast<long long>(v));
        } else if constexpr (std::is_same_v<T, std::string>) {
            append(v.c_str());
        } else if constexpr (std::is_convertible_v<const T &, const char *>) {
            // Literals arrive as arrays, which convert to const char *. This has to come before
            // the pointer branch, or a char pointer would print its address instead of its text.
            append(static_cast<const char *>(v));
        } else if constexpr (std::is_pointer_v<T>) {
            append_pointer(reinterpret_cast<uintptr_t>(v));
        } else if constexpr (std::is_same_v<T, std::nullptr_t>) {
            append("nullptr");
        } else {
            // Floating-point values end up here, so streaming 0.5f shows "(value)" and not the
            // number.
            append("(value)");
        }
        return *this;
    }
    const char *text() const { return _text; }

private:
    void append(const char *s);
    void append_signed(long long v);
    void append_unsigned(unsigned long long v);
    void append_pointer(uintptr_t v);
    // The zero fill makes text() a valid empty string when a check streams nothing.
    char _text[160] = {};
    size_t _len = 0;
};

// Reports one failed check when a message is assigned to it.
class AssertHelper {
public:
    AssertHelper(const char *file, int line, const char *check)
        : _file(file), _line(line), _check(check)
    {
    }
    // Assignment binds looser than <<, so the whole streamed chain is built before this runs. The
    // void result is what lets the ASSERT_ macros return it.
    void operator=(const Message &m) const;

private:
    const char *_file;
    int _line;
    const char *_check;
};

// Mixed operands follow the language's conversions: eq(-1, 0xFFFFFFFFu) is true.
template <typename A, typename B> bool eq(const A &a, const B &b)
{
    return a == b;
}

} // namespace hk_chip_test

// The macro's own else keeps a caller's else from binding to its if. Streamed operands sit in the
// failing branch, so they are not evaluated when the check holds.
#define HK_TEST_CHECK_(cond, text)                                                                 \
    if (cond) {                                                                                    \
    } else                                                                                         \
        ::hk_chip_test::AssertHelper(__FILE__, __LINE__, text) = ::hk_chip_test::Message()
// The return leaves only the function that holds the assertion, which must return void.
#define HK_TEST_ASSERT_(cond, text)                                                                \
    if (cond) {                                                                                    \
    } else                                                                                         \
        return ::hk_chip_test::AssertHelper(__FILE__, __LINE__, text) = ::hk_chip_test::Message()

#define EXPECT_EQ(a, b) HK_TEST_CHECK_(::hk_chip_test::eq((a), (b)), #a " == " #b)
#define EXPECT_NE(a, b) HK_TEST_CHECK_(!::hk_chip_test::eq((a), (b)), #a " != " #b)
#define EXPECT_LT(a, b) HK_TEST_CHECK_((a) < (b), #a " < " #b)
#define EXPECT_LE(a, b) HK_TEST_CHECK_((a) <= (b), #a " <= " #b)
#define EXPECT_GT(a, b) HK_TEST_CHECK_((a) > (b), #a " > " #b)
#define EXPECT_GE(a, b) HK_TEST_CHECK_((a) >= (b), #a " >= " #b)
#define EXPECT_TRUE(c) HK_TEST_CHECK_(bool(c), #c)
#define EXPECT_FALSE(c) HK_TEST_CHECK_(!bool(c), "!(" #c ")")
// Neither side may be null, as strcmp reads both.
#define EXPECT_STREQ(a, b) HK_TEST_CHECK_(strcmp((a), (b)) == 0, #a " equals " #b)
#define ASSERT_EQ(a, b) HK_TEST_ASSERT_(::hk_chip_test::eq((a), (b)), #a " == " #b)
#define ASSERT_NE(a, b) HK_TEST_ASSERT_(!::hk_chip_test::eq((a), (b)), #a " != " #b)
#define ASSERT_TRUE(c) HK_TEST_ASSERT_(bool(c), #c)
#define ASSERT_FALSE(c) HK_TEST_ASSERT_(!bool(c), "!(" #c ")")

// The body is declared first so the registrar can take its address; the braces after TEST(...)
// then define it.
#define TEST(suite, name)                                                                          \
    static void suite##_##name##_body();                                                           \
    static ::hk_chip_test::Registrar suite##_##name##_registrar(#suite, #name,                     \
                                                                &suite##_##name##_body);           \
    static void suite##_##name##_body()

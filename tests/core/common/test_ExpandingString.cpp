#include "core/common/ExpandingString.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "core/common/HK_ExpandingArray.hpp"
#include "core/common/HK_MemoryInfo.hpp"

// Let an allocation too large for the heap fail with null, as it does on
// the board, instead of stopping the sanitizer.
extern "C" const char *__asan_default_options()
{
    return "allocator_may_return_null=1";
}

namespace {

TEST(ExpandingString, GrowsToHoldLongText)
{
    ExpandingString s;
    const std::string text(1000, 'x');
    s.printf("%s", text.c_str());
    EXPECT_FALSE(s.has_failed_allocation());
    EXPECT_EQ(s.get_length(), 1000u);
    EXPECT_STREQ(s.get_string(), text.c_str());
    // The first growth gives 512; the text needs one more, to 1152.
    EXPECT_EQ(s.get_capacity(), 1152u);
    // Bytes past the text are zero.
    for (uint32_t i = s.get_length(); i <= s.get_capacity(); i++) {
        EXPECT_EQ(s.get_string()[i], '\0');
    }
}

TEST(ExpandingString, PrintfAndAppendAccumulate)
{
    ExpandingString s;
    s.printf("%s=%d", "a", 5);
    s.printf(",%u", 7u);
    EXPECT_TRUE(s.append(";xy", 3));
    EXPECT_TRUE(s.append(nullptr, 2)); // reserves two zero bytes
    EXPECT_EQ(s.get_length(), 10u);
    EXPECT_EQ(memcmp(s.get_string(), "a=5,7;xy\0\0", 10), 0);
    // Exactly filling the capacity grows on the next printf.
    ExpandingString t;
    t.printf("%s", std::string(511, 'y').c_str());
    EXPECT_EQ(t.get_capacity(), 512u);
    t.printf("z");
    EXPECT_EQ(t.get_length(), 512u);
    t.printf("w");
    EXPECT_EQ(t.get_length(), 513u);
    EXPECT_EQ(t.get_capacity(), 1152u);
}

TEST(ExpandingString, ExternalBufferNeverGrows)
{
    char buf[8];
    memset(buf, 0, sizeof(buf));
    ExpandingString s;
    s.printf("heap");
    s.set_buffer(buf, sizeof(buf), 0);
    EXPECT_FALSE(s.has_failed_allocation());
    s.printf("abc");
    EXPECT_STREQ(buf, "abc");
    EXPECT_FALSE(s.append("123456", 6)); // would need to grow
    EXPECT_EQ(s.get_length(), 3u);
    EXPECT_FALSE(s.expand(1));
}

TEST(ExpandingString, FailureIsSticky)
{
    ExpandingString s;
    s.printf("start");
    // A growth the heap cannot give.
    EXPECT_FALSE(s.expand(0xF0000000u));
    EXPECT_TRUE(s.has_failed_allocation());
    EXPECT_FALSE(s.append("x", 1));
    s.printf("more");
    EXPECT_EQ(s.get_length(), 5u);
    EXPECT_STREQ(s.get_string(), "start"); // the old buffer stays
}

struct Point {
    int32_t a, b;
};

uint32_t fake_free_bytes = 0;
uint32_t fake_available_memory()
{
    return fake_free_bytes;
}

struct MemoryFixture : ::testing::Test {
    MemoryFixture() { hk_set_available_memory_fn(fake_available_memory); }
    ~MemoryFixture() override { hk_set_available_memory_fn(nullptr); }
};

TEST(ExpandingString, GrowthThatWouldWrapFails)
{
    ExpandingString s;
    s.printf("start");
    EXPECT_FALSE(s.append(nullptr, 0xFFFFFFFFu));
    EXPECT_TRUE(s.has_failed_allocation());
    EXPECT_EQ(s.get_length(), 5u);
    EXPECT_STREQ(s.get_string(), "start");
}

TEST_F(MemoryFixture, ExpandingArrayGrowsInChunksThatDoNotMove)
{
    fake_free_bytes = 100000;
    HK_ExpandingArray<Point> array(10);
    EXPECT_EQ(array.max_items(), 0u);
    ASSERT_TRUE(array.expand_to_hold(15));
    EXPECT_EQ(array.max_items(), 20u);
    EXPECT_EQ(array[19].a, 0); // zero-filled
    array[3] = {1, 2};
    const Point *third = &array[3];
    ASSERT_TRUE(array.expand_to_hold(200));
    EXPECT_EQ(array.max_items(), 210u);
    EXPECT_EQ(&array[3], third);
    EXPECT_EQ(array[3].b, 2);
    EXPECT_TRUE(array.expand_to_hold(210)); // already held
    EXPECT_EQ(array.chunk_count(), 21);
}

TEST_F(MemoryFixture, ExpandingArrayStopsShortOfTheHeapMargin)
{
    // Room for the pointer array and one chunk of 10 points (80 bytes)
    // with 100 bytes to spare, not for a second chunk.
    fake_free_bytes = 180;
    HK_ExpandingArray<Point> array(10);
    EXPECT_TRUE(array.expand(1));
    fake_free_bytes = 179;
    EXPECT_FALSE(array.expand(2));
    EXPECT_EQ(array.chunk_count(), 1);
    fake_free_bytes = 100000;
    EXPECT_TRUE(array.expand(2));
    EXPECT_EQ(array.chunk_count(), 3);
}

TEST(Allocation, NewIsZeroFilled)
{
    // Dirty a block of heap, free it, and allocate the same size again.
    for (int round = 0; round < 4; round++) {
        unsigned char *dirty = new unsigned char[256];
        memset(dirty, 0xA5, 256);
        delete[] dirty;
        unsigned char *fresh = new unsigned char[256];
        int nonzero = 0;
        for (int i = 0; i < 256; i++) {
            nonzero += fresh[i] != 0;
        }
        delete[] fresh;
        EXPECT_EQ(nonzero, 0);
    }
    struct Plain {
        int x;
        float y;
    };
    Plain *p = new Plain; // default-initialised: no zeroing by the language
    EXPECT_EQ(p->x, 0);
    EXPECT_EQ(p->y, 0.0f);
    delete p;
    void *empty = ::operator new(0);
    EXPECT_NE(empty, nullptr);
    ::operator delete(empty);
}

} // namespace

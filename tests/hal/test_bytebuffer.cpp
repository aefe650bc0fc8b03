// ByteBuffer and ObjectBuffer: capacity with the byte kept free, wrap
// round the end of storage, reservations and peeks, and allocation.

#include "hal/ByteBuffer.hpp"
#include "hal/ObjectBuffer.hpp"
#include "hal/ObjectBuffer_TS.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <numeric>
#include <thread>
#include <vector>

namespace {

// Counts up from first and wraps past 255, so up to 256 bytes are all distinct and a misplaced one
// shows.
std::vector<uint8_t> iota_bytes(size_t n, uint8_t first = 0)
{
    std::vector<uint8_t> v(n);
    std::iota(v.begin(), v.end(), first);
    return v;
}

TEST(ByteBuffer, HoldsOneLessThanItsSize)
{
    ByteBuffer b(8);
    EXPECT_EQ(b.get_size(), 8U);
    EXPECT_EQ(b.space(), 7U);
    EXPECT_TRUE(b.is_empty());
    const auto data = iota_bytes(10);
    // A write that does not fit is cut short, not refused: of 10 bytes the first 7 go in and the
    // count says so.
    EXPECT_EQ(b.write(data.data(), 10), 7U);
    EXPECT_EQ(b.available(), 7U);
    EXPECT_EQ(b.space(), 0U);
    EXPECT_EQ(b.write(data.data(), 1), 0U) << "full";
    uint8_t out[10] = {};
    EXPECT_EQ(b.read(out, 10), 7U);
    EXPECT_EQ(0, memcmp(out, data.data(), 7));
    EXPECT_TRUE(b.is_empty());
}

TEST(ByteBuffer, WrapsRoundTheEnd)
{
    ByteBuffer b(8);
    const auto first = iota_bytes(6, 10);
    ASSERT_EQ(b.write(first.data(), 6), 6U);
    uint8_t out[8] = {};
    // Leaves only the byte 15, at index 5, so the next write starts at index 6 with two slots
    // before the end.
    ASSERT_EQ(b.read(out, 5), 5U);
    const auto second = iota_bytes(4, 20);
    ASSERT_EQ(b.write(second.data(), 4), 4U); // tail wraps to 2

    uint32_t run = 0;
    const uint8_t *p = b.readptr(run);
    ASSERT_NE(p, nullptr);
    // Indices 5 to 7 hold 15, 20 and 21; 22 and 23 sit at 0 and 1, out of reach of one pointer.
    EXPECT_EQ(run, 3U) << "contiguous run up to the end of storage";
    EXPECT_EQ(p[0], 15);

    EXPECT_EQ(b.peekbytes(out, 5), 5U);
    const uint8_t expected[5] = {15, 20, 21, 22, 23};
    EXPECT_EQ(0, memcmp(out, expected, 5));
    EXPECT_EQ(b.available(), 5U) << "peek consumes nothing";

    ByteBuffer::IoVec vec[2];
    ASSERT_EQ(b.peekiovec(vec, 5), 2);
    EXPECT_EQ(vec[0].len, 3U);
    EXPECT_EQ(vec[1].len, 2U);
    EXPECT_EQ(vec[1].data[0], 22);
}

TEST(ByteBuffer, ReserveAndCommit)
{
    ByteBuffer b(8);
    const auto data = iota_bytes(6);
    ASSERT_EQ(b.write(data.data(), 6), 6U);
    // Drops the six bytes without copying them, which empties the buffer but leaves its positions
    // near the end of storage.
    ASSERT_TRUE(b.advance(6)); // head = tail = 6

    ByteBuffer::IoVec vec[2];
    ASSERT_EQ(b.reserve(vec, 5), 2) << "free region wraps";
    // From index 6 there are two slots to the end, then three more from index 0.
    EXPECT_EQ(vec[0].len, 2U);
    EXPECT_EQ(vec[1].len, 3U);
    for (auto &v : vec) {
        memset(v.data, 0x5A, v.len);
    }
    // Only 7 bytes are free, and a refused commit must publish nothing, not a part.
    EXPECT_FALSE(b.commit(8)) << "more than the space";
    EXPECT_EQ(b.available(), 0U);
    ASSERT_TRUE(b.commit(5));
    EXPECT_EQ(b.available(), 5U);
    EXPECT_EQ(b.reserve(vec, 0), 0);
}

TEST(ByteBuffer, AdvanceChecksWhatIsStored)
{
    ByteBuffer b(4);
    const uint8_t two[2] = {1, 2};
    ASSERT_EQ(b.write(two, 2), 2U);
    // Asking to skip 3 of 2 stored bytes fails as a whole, so both are still there afterwards.
    EXPECT_FALSE(b.advance(3));
    EXPECT_EQ(b.available(), 2U);
    EXPECT_TRUE(b.advance(2));
    // Starts at a value readptr() would not give here, so the check below proves that it writes 0
    // when empty.
    uint32_t len = 99;
    EXPECT_EQ(b.readptr(len), nullptr);
    EXPECT_EQ(len, 0U);
}

TEST(ByteBuffer, EmptyAndExternalStorage)
{
    ByteBuffer none(0);
    EXPECT_EQ(none.space(), 0U);
    EXPECT_EQ(none.available(), 0U);
    const uint8_t byte = 1;
    EXPECT_EQ(none.write(&byte, 1), 0U);
    uint8_t out;
    EXPECT_EQ(none.read(&out, 1), 0U);

    uint8_t storage[4];
    ByteBuffer ext(storage, sizeof(storage));
    EXPECT_EQ(ext.space(), 3U);
    EXPECT_FALSE(ext.set_size(16)) << "external storage is never resized";
    EXPECT_EQ(ext.get_size(), 4U);
}

// An allocator that refuses requests above a limit.
size_t alloc_limit = 0;
std::vector<size_t> requests;

// Logs refused sizes too, so a test can see each attempt in order. Memory comes from calloc
// because the fixture pairs this function with free.
void *limited_alloc(size_t size)
{
    requests.push_back(size);
    return size <= alloc_limit ? calloc(1, size) : nullptr;
}

class ByteBufferAlloc : public ::testing::Test {
protected:
    void SetUp() override
    {
        // alloc_limit is not reset here, so each test sets its own before it makes a buffer.
        requests.clear();
        ByteBuffer::set_allocator(limited_alloc, free);
    }
    // The allocator is shared by all ByteBuffers, so leaving it in place would put the limit on
    // later tests.
    void TearDown() override { ByteBuffer::set_allocator(nullptr, nullptr); }
};

TEST_F(ByteBufferAlloc, SetSizeBestShrinksByQuarters)
{
    alloc_limit = 600;
    ByteBuffer b(0);
    EXPECT_TRUE(b.set_size_best(1000));
    // Each retry takes three quarters, rounded down: 1000, 750, then 562 from 562.5, the first
    // size within the limit of 600.
    EXPECT_EQ(b.get_size(), 562U);
    EXPECT_EQ(requests, std::vector<size_t>({1000, 750, 562}));

    alloc_limit = 0;
    EXPECT_FALSE(b.set_size_best(3));
    EXPECT_EQ(b.get_size(), 0U);
}

TEST_F(ByteBufferAlloc, SetSizeKeepsStorageOfTheSameSizeAndEmpties)
{
    alloc_limit = 100;
    ByteBuffer b(16);
    const uint8_t bytes[3] = {1, 2, 3};
    ASSERT_EQ(b.write(bytes, 3), 3U);
    // Forgets the constructor's own request for 16 bytes, so that only set_size() is measured.
    requests.clear();
    EXPECT_TRUE(b.set_size(16));
    EXPECT_TRUE(requests.empty()) << "same size: no new allocation";
    EXPECT_TRUE(b.is_empty());
    // 200 is over the limit of 100. A failed resize leaves no storage at all; the old 16 bytes are
    // not kept.
    EXPECT_FALSE(b.set_size(200));
    EXPECT_EQ(b.get_size(), 0U);
    EXPECT_EQ(b.space(), 0U);
}

TEST(ByteBuffer, OneProducerOneConsumerWithoutALock)
{
    // The producer writes a counting sequence in odd-sized chunks while the
    // consumer reads it in other sizes, on two threads; every byte must
    // arrive once and in order, whatever the interleaving.
    constexpr uint32_t TOTAL = 200000;
    // Holds 60 bytes at most. Chunks of up to 23 in and 17 out do not divide evenly into 61, so
    // the wrap falls at changing places within them.
    ByteBuffer ring(61);
    std::thread producer([&ring]() {
        uint8_t chunk[23];
        uint32_t sent = 0;
        uint32_t step = 0;
        while (sent < TOTAL) {
            const uint32_t n = 1 + (step++ % sizeof(chunk));
            for (uint32_t i = 0; i < n; i++) {
                chunk[i] = uint8_t(sent + i);
            }
            // Trims the last chunk so that exactly TOTAL bytes are sent; otherwise the ring would
            // not end up empty.
            const uint32_t todo = (TOTAL - sent) < n ? (TOTAL - sent) : n;
            const uint32_t written = ring.write(chunk, todo);
            // After a partial write the next chunk is built again from sent, so bytes that did not
            // fit are produced anew, not skipped.
            sent += written;
            if (written == 0) {
                std::this_thread::yield();
            }
        }
    });
    uint32_t received = 0;
    uint32_t errors = 0;
    uint8_t chunk[17];
    uint32_t step = 0;
    while (received < TOTAL) {
        const uint32_t n = ring.read(chunk, 1 + (step++ % sizeof(chunk)));
        for (uint32_t i = 0; i < n; i++) {
            // Both sides cut the position to 8 bits, so the values repeat every 256 bytes. One
            // lost or doubled byte shifts all that follow and gives a large error count.
            errors += (chunk[i] != uint8_t(received + i)) ? 1U : 0U;
        }
        received += n;
        if (n == 0) {
            std::this_thread::yield();
        }
    }
    // The thread uses ring by reference and must have ended before ring is destroyed.
    producer.join();
    EXPECT_EQ(errors, 0U);
    EXPECT_TRUE(ring.is_empty());
}

struct Record {
    uint32_t id;
    uint8_t payload[5];
};

TEST(ObjectBuffer, HoldsExactlyItsCapacity)
{
    const uint32_t capacities[] = {1, 3, 7};
    for (uint32_t cap : capacities) {
        ObjectBuffer<Record> q(cap);
        EXPECT_EQ(q.get_size(), cap);
        for (uint32_t i = 0; i < cap; i++) {
            EXPECT_TRUE(q.push(Record{i, {}})) << cap;
        }
        // Capacity here counts whole objects, with no slot lost to the caller. The refused 99 must
        // not turn up in the pops below.
        EXPECT_FALSE(q.push(Record{99, {}})) << cap;
        EXPECT_EQ(q.available(), cap);
        Record r{};
        ASSERT_TRUE(q.peek(r));
        EXPECT_EQ(r.id, 0U);
        // Starting again from id 0 also shows that the peek above removed nothing.
        for (uint32_t i = 0; i < cap; i++) {
            ASSERT_TRUE(q.pop(r)) << cap;
            EXPECT_EQ(r.id, i) << cap;
        }
        EXPECT_FALSE(q.pop(r));
        EXPECT_TRUE(q.is_empty());
    }
}

// A lock that counts, standing in for the board's semaphore.
struct CountingLock {
    int takes = 0;
    int held = 0;
    void take_blocking()
    {
        takes++;
        held++;
    }
    bool give()
    {
        held--;
        return true;
    }
};

TEST(ObjectBufferTS, PushForceDropsTheOldest)
{
    ObjectBuffer_TS<Record, CountingLock> q(2);
    EXPECT_TRUE(q.push_force(Record{1, {}}));
    EXPECT_TRUE(q.push_force(Record{2, {}}));
    // With room for two, this push discards record 1 and still reports success, leaving 2 and 3 in
    // order.
    EXPECT_TRUE(q.push_force(Record{3, {}}));
    EXPECT_EQ(q.available(), 2U);
    Record r{};
    ASSERT_TRUE(q.pop(r));
    EXPECT_EQ(r.id, 2U);
    ASSERT_TRUE(q.pop(r));
    EXPECT_EQ(r.id, 3U);

    ObjectBuffer_TS<Record, CountingLock> none(0);
    // With capacity 0 there is no oldest entry to drop, so even a forced push has to fail.
    EXPECT_FALSE(none.push_force(Record{1, {}})) << "no storage at all";
}

} // namespace

// DMA stream sharing between peripherals and the bounce buffers.
#include "board_port/Shared_DMA.hpp"
#include "board_port/bouncebuffer.hpp"
#include "board_port/malloc.hpp"
#include "core/common/ExpandingString.hpp"
#include "platform/kernel/host/HK_HostKernel.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

namespace {

void on_board(const std::function<void()> &fn)
{
    HK_HostKernel::Options opts;
    HK_HostKernel::run(opts, [&] {
        malloc_init();
        // The order matters: heaps first, then the stream sharing state, and only then fn, whose
        // users lock streams.
        ChibiOS::Shared_DMA::init();
        fn();
    });
}

// A DMA user that counts its callbacks.
struct User {
    // The counters are declared before dma, so they are already zero when its constructor receives
    // the callbacks.
    int allocs = 0;
    int deallocs = 0;
    ChibiOS::Shared_DMA dma;
    // The callbacks are bound to this very object, so a User has to stay at its address for as
    // long as its dma member is in use.
    User(uint8_t s1, uint8_t s2)
        : dma(s1, s2, FUNCTOR_BIND_MEMBER(&User::allocate, void, ChibiOS::Shared_DMA *),
              FUNCTOR_BIND_MEMBER(&User::deallocate, void, ChibiOS::Shared_DMA *))
    {
    }
    void allocate(ChibiOS::Shared_DMA *) { allocs++; }
    void deallocate(ChibiOS::Shared_DMA *) { deallocs++; }
};

std::string report()
{
    ExpandingString s;
    ChibiOS::Shared_DMA::dma_info(s);
    // The string may be null when nothing was written, and building a std::string from null is
    // undefined, so that case becomes an empty string. Calling this also affects the next report,
    // since the lock counts start again.
    return s.get_string() != nullptr ? std::string(s.get_string()) : std::string();
}

TEST(SharedDMA, OwnersChangeOnlyWhenAnotherUserLocks)
{
    on_board([] {
        User spi(3, 4);
        // This user needs just stream 4, which it shares with the first one. That single overlap
        // is enough to make them take turns.
        User uart(ChibiOS::Shared_DMA::NO_STREAM, 4);
        for (int i = 0; i < 3; i++) { // the same user again: one allocate
            spi.dma.lock();
            EXPECT_TRUE(spi.dma.is_locked());
            spi.dma.unlock();
        }
        EXPECT_EQ(spi.allocs, 1);
        // Unlocking leaves the streams with their last owner. In each round uart's lock takes
        // stream 4 from spi and spi's lock takes it back, giving one deallocate and one allocate
        // per side. Three rounds on top of spi's first allocate make 4.
        for (int round = 0; round < 3; round++) {
            uart.dma.lock();
            uart.dma.unlock();
            spi.dma.lock();
            spi.dma.unlock();
        }
        EXPECT_EQ(spi.deallocs, 3);
        EXPECT_EQ(uart.deallocs, 3);
        EXPECT_EQ(uart.allocs, 3);
        EXPECT_EQ(spi.allocs, 4);
        // All locks here are taken and released in turn on one thread, so none ever had to wait.
        EXPECT_FALSE(spi.dma.lock_was_contended());
    });
}

TEST(SharedDMA, StreamsAreOrderedAndSharedOnesKnown)
{
    // Streams are stored in ascending order whatever order they are given in. Locking in a fixed
    // order is what keeps two users of the same pair from deadlocking.
    User u(7, 3);
    EXPECT_EQ(u.dma.stream1(), 3);
    EXPECT_EQ(u.dma.stream2(), 7);
    User one(ChibiOS::Shared_DMA::NO_STREAM, 12);
    // A lone stream moves to the first place even when it was passed second.
    EXPECT_EQ(one.dma.stream1(), 12);
    for (uint8_t s = 0; s < 20; s++) {
        // Being shared doesn't follow from the users made in this test: 12 has one and isn't
        // shared, while 4 is shared though nobody here names it.
        EXPECT_EQ(ChibiOS::Shared_DMA::is_shared(s), s == 3 || s == 4 || s == 7) << int(s);
    }
}

TEST(SharedDMA, LowerStreamIsLockedFirst)
{
    // A thread holds stream 3 through a (3) user; a (7, 3) user must wait
    // on 3 without taking 7, so a (7) user still gets 7 meanwhile.
    on_board([] {
        struct Holder {
            User u{3, ChibiOS::Shared_DMA::NO_STREAM};
            bool done = false;
        } holder;
        // The higher priority lets this thread run as soon as it is created, so it holds stream 3
        // before the pair thread exists. It works on an object on the test's stack, so the test
        // must not return before the thread is finished.
        thread_t *tp = chThdCreateFromHeap(
            nullptr, 4096, "holder", NORMALPRIO + 2,
            [](void *arg) {
                Holder *h = static_cast<Holder *>(arg);
                h->u.dma.lock();
                chThdSleepMilliseconds(20);
                h->u.dma.unlock();
                h->done = true;
            },
            &holder);
        ASSERT_NE(tp, nullptr);
        struct Pair {
            User u{7, 3};
            bool locked = false;
        } pair;
        // Also above the main thread's priority, so it runs at once and blocks on stream 3.
        chThdCreateFromHeap(
            nullptr, 4096, "pair", NORMALPRIO + 1,
            [](void *arg) {
                Pair *p = static_cast<Pair *>(arg);
                p->u.dma.lock();
                p->locked = true;
                p->u.dma.unlock();
            },
            &pair);
        // 5 ms is well inside the holder's 20 ms, so the pair must still be waiting here.
        chThdSleepMilliseconds(5);
        EXPECT_FALSE(pair.locked);
        User seven(7, ChibiOS::Shared_DMA::NO_STREAM);
        // Had the pair taken 7 before waiting on 3, this lock would block until the holder let go.
        seven.dma.lock(); // free: the pair waits on 3 and holds nothing
        seven.dma.unlock();
        // About 35 ms have passed by the end of this sleep, more than the 20 ms hold. Both threads
        // are done with their stack objects before those go out of scope.
        chThdSleepMilliseconds(30);
        EXPECT_TRUE(holder.done);
        EXPECT_TRUE(pair.locked);
        EXPECT_TRUE(pair.u.dma.lock_was_contended());
    });
}

TEST(SharedDMA, ReportCountsSinceTheLastReport)
{
    on_board([] {
        // Streams are numbered on across the controllers, eight to each: stream 1 is reported as
        // 1:1, and stream 9, being 8 + 1, as 2:1.
        User a(1, 9);
        a.dma.lock();
        a.dma.unlock();
        EXPECT_EQ(report(), "DMAV1\n"); // the first report only starts counting
        for (int i = 0; i < 4; i++) {
            a.dma.lock();
            // The argument says whether the transfer succeeded. Four locks with one failure give
            // ULCK 4 but TX 3, and both streams show the same figures because one lock covers
            // both. The pair taken before the first report isn't counted.
            a.dma.unlock(i != 3); // the last transfer failed
        }
        const std::string first = report();
        EXPECT_EQ(first, "DMAV1\n"
                         "DMA=1:1 TX=       3 ULCK=       4 CLCK=       0 CONT= 0.0%\n"
                         "DMA=2:1 TX=       3 ULCK=       4 CLCK=       0 CONT= 0.0%\n");
        // No new locks: only the transactions are left.
        EXPECT_EQ(report(), "DMAV1\n"
                            "DMA=1:1 TX=       3 ULCK=       0 CLCK=       0 CONT= 0.0%\n"
                            "DMA=2:1 TX=       3 ULCK=       0 CLCK=       0 CONT= 0.0%\n");
    });
}

TEST(BounceBuffer, SubstitutesOnlyWhatDmaCannotReach)
{
    on_board([] {
        bouncebuffer_t *bb = nullptr;
        bouncebuffer_init(&bb, 10, false);
        ASSERT_NE(bb, nullptr);
        EXPECT_EQ(bb->size, 10u);

        // Core-coupled memory is out of DMA's reach.
        uint8_t *fast = static_cast<uint8_t *>(malloc_fastmem(600));
        ASSERT_NE(fast, nullptr);
        for (int i = 0; i < 3; i++) {
            // Set again on every pass, because setup replaces the pointer with the bounce buffer's
            // address.
            uint8_t *buf = fast;
            ASSERT_TRUE(bouncebuffer_setup_read(bb, &buf, 10));
            EXPECT_NE(buf, fast);
            EXPECT_TRUE(bb->busy);
            // Stands in for the DMA transfer by filling the bounce buffer. The finish call then
            // copies it to the caller's memory, which the last byte, fast[9], confirms.
            memset(buf, 0x40 + i, 10);
            bouncebuffer_finish_read(bb, buf, 10);
            EXPECT_FALSE(bb->busy);
            EXPECT_EQ(fast[9], 0x40 + i);
        }
        EXPECT_EQ(bb->size, 10u);
        uint8_t *buf = fast;
        // A request larger than the current 10 bytes makes the buffer grow. The fast block was
        // allocated with 600 bytes so that the copy back fits.
        ASSERT_TRUE(bouncebuffer_setup_read(bb, &buf, 600));
        EXPECT_EQ(bb->size, 600u);
        bouncebuffer_finish_read(bb, buf, 600);
        buf = fast;
        ASSERT_TRUE(bouncebuffer_setup_read(bb, &buf, 10));
        EXPECT_EQ(bb->size, 600u); // never shrinks
        // Abort ends the transfer without a finish call, so the record is free for the next setup.
        bouncebuffer_abort(bb);
        EXPECT_FALSE(bb->busy);

        // A write copies the caller's bytes in.
        memcpy(fast, "bounce", 6);
        const uint8_t *wbuf = fast;
        ASSERT_TRUE(bouncebuffer_setup_write(bb, &wbuf, 6));
        EXPECT_NE(wbuf, fast);
        EXPECT_EQ(memcmp(wbuf, "bounce", 6), 0);
        bouncebuffer_finish_write(bb, wbuf);
        EXPECT_FALSE(bb->busy);

        // DMA-capable memory is used as it is.
        uint8_t *dma = static_cast<uint8_t *>(malloc_dma(64));
        uint8_t *direct = dma;
        // Nothing was substituted, so the record isn't marked busy and the test has no finish call
        // to make.
        ASSERT_TRUE(bouncebuffer_setup_read(bb, &direct, 64));
        EXPECT_EQ(direct, dma);
        EXPECT_FALSE(bb->busy);

        // No record: nothing is done and every call succeeds.
        uint8_t *same = fast;
        EXPECT_TRUE(bouncebuffer_setup_read(nullptr, &same, 600));
        EXPECT_EQ(same, fast);
        bouncebuffer_finish_read(nullptr, same, 600);
        bouncebuffer_abort(nullptr);

        hk_free(dma);
        hk_free(fast);
        // The buffer is an allocation of its own, reached through the record, so it has to be
        // freed first.
        hk_free(bb->dma_buf);
        hk_free(bb);
    });
}

TEST(BounceBuffer, GrowthFailureFailsTheSetup)
{
    on_board([] {
        bouncebuffer_t *bb = nullptr;
        bouncebuffer_init(&bb, 0, false);
        ASSERT_NE(bb, nullptr);
        uint8_t *fast = static_cast<uint8_t *>(malloc_fastmem(64));
        uint8_t *buf = fast;
        // More than the main heap and the DMA reserve can give.
        EXPECT_FALSE(bouncebuffer_setup_read(bb, &buf, 200000));
        EXPECT_EQ(buf, fast);
        EXPECT_EQ(bb->size, 0u);
        EXPECT_FALSE(bb->busy);
        hk_free(fast);
        hk_free(bb);
    });
}

} // namespace

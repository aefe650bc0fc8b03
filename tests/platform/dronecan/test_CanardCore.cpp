// The transport against the reference frame layer: what it queues is read
// back by the reference, what the reference frames it reassembles, and each
// way a frame can be wrong is refused with its own result; the block pool
// changes only under its own lock.
#include <gtest/gtest.h>

#include "platform/dronecan/CanardCore.hpp"
#include "tests/platform/dronecan/RefWire.hpp"

namespace {

using Bytes = std::vector<uint8_t>;
using Canard::RxResult;
using Canard::TransferKind;

constexpr uint64_t SIG_A = 0x0123456789ABCDEFULL;
constexpr uint64_t SIG_B = 0xFEDCBA9876543210ULL;

class CoreFixture : public ::testing::Test {
protected:
    void SetUp() override { start(sizeof(_memory)); }

    void start(size_t pool_bytes)
    {
        _core.init(_memory, pool_bytes, nullptr, &CoreFixture::accept, &CoreFixture::receive, this);
        _core.set_node_id(10);
    }

    static bool accept(void *user, uint64_t *signature, uint16_t dtid, TransferKind kind, uint8_t)
    {
        auto *self = static_cast<CoreFixture *>(user);
        self->_asked++;
        (void)kind;
        if (dtid == 1063 || dtid == 1 || dtid == 11) {
            *signature = SIG_A;
            return true;
        }
        if (dtid == 341) {
            *signature = SIG_B;
            return true;
        }
        return false;
    }

    static void receive(void *user, const Canard::RxTransfer &t)
    {
        auto *self = static_cast<CoreFixture *>(user);
        self->_got.push_back({t, Bytes(t.payload, t.payload + t.length)});
    }

    Canard::TxRequest tx(uint16_t dtid, const Bytes &payload, uint8_t priority = 24,
                         uint64_t sig = SIG_A, TransferKind kind = TransferKind::Broadcast)
    {
        _payload = payload;
        return {kind,    sig, dtid, &_tid, priority, _payload.data(), uint16_t(_payload.size()),
                1000000, 1};
    }

    // The queue as the reference sees it, in queue order.
    std::vector<RefWire::Frame> queued() const
    {
        std::vector<RefWire::Frame> out;
        for (const Canard::TxItem *i = _core.tx_first(); i != nullptr; i = _core.tx_next(i)) {
            out.push_back({i->id, Bytes(i->data, i->data + i->len)});
        }
        return out;
    }

    RxResult feed(const RefWire::Frame &f, uint64_t t_us = 1000, bool extended = true)
    {
        Canard::Frame frame{};
        frame.id = f.id | (extended ? Canard::FRAME_EFF : 0);
        frame.len = uint8_t(f.data.size());
        if (!f.data.empty()) {
            memcpy(frame.data, f.data.data(), f.data.size());
        }
        return _core.handle_rx_frame(frame, t_us);
    }

    static Bytes counting(size_t n)
    {
        Bytes b(n);
        for (size_t i = 0; i < n; i++) {
            b[i] = uint8_t(i * 7 + 3);
        }
        return b;
    }

    struct Got {
        Canard::RxTransfer t;
        Bytes payload;
    };

    alignas(8) uint8_t _memory[8192];
    Canard::Core _core;
    uint8_t _tid = 0;
    Bytes _payload;
    std::vector<Got> _got;
    int _asked = 0;
};

TEST(CanardCrc, CheckValue)
{
    const uint8_t text[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    EXPECT_EQ(Canard::Core::crc16_add(0xFFFF, text, sizeof(text)), 0x29B1);
    EXPECT_EQ(RefWire::crc16(Bytes(text, text + 9)), 0x29B1);
}

// Frame ids of each kind, built by the reference from the id layouts.
TEST_F(CoreFixture, FrameIdsOfEachKind)
{
    struct {
        TransferKind kind;
        uint8_t priority;
        uint16_t dtid;
        uint8_t destination;
        uint32_t id;
    } const cases[] = {
        {TransferKind::Broadcast, 31, 341, 0, RefWire::message_id(31, 341, 10)},
        {TransferKind::Broadcast, 0, 65535, 0, RefWire::message_id(0, 65535, 10)},
        {TransferKind::Request, 16, 5, 125, RefWire::service_id(16, 5, true, 125, 10)},
        {TransferKind::Response, 24, 1, 1, RefWire::service_id(24, 1, false, 1, 10)},
    };
    for (const auto &c : cases) {
        start(sizeof(_memory));
        const Canard::TxRequest r = tx(c.dtid, Bytes{1, 2, 3}, c.priority, SIG_A, c.kind);
        const int16_t n = c.kind == TransferKind::Broadcast
                              ? _core.broadcast(r)
                              : _core.request_or_respond(c.destination, r);
        ASSERT_EQ(n, 1);
        ASSERT_EQ(queued().size(), 1U);
        EXPECT_EQ(queued()[0].id, c.id);
    }
}

// A broadcast or a request takes the next transfer id (wrapping at 32); a
// response carries the request's and leaves the counter alone.
TEST_F(CoreFixture, TransferIdCounters)
{
    _tid = 31;
    ASSERT_EQ(_core.broadcast(tx(341, Bytes{9})), 1);
    EXPECT_EQ(_tid, 0);
    EXPECT_EQ(queued()[0].data.back(), 0xC0 | 31);
    _tid = 7;
    ASSERT_EQ(_core.request_or_respond(3, tx(1, Bytes{}, 24, SIG_A, TransferKind::Response)), 1);
    EXPECT_EQ(_tid, 7);
    ASSERT_EQ(_core.request_or_respond(3, tx(1, Bytes{}, 24, SIG_A, TransferKind::Request)), 1);
    EXPECT_EQ(_tid, 8);
}

TEST_F(CoreFixture, SegmentationAgreesWithReference)
{
    const size_t sizes[] = {0, 1, 7, 8, 12, 13, 14, 62, 377, Canard::Core::MAX_PAYLOAD};
    for (size_t size : sizes) {
        start(sizeof(_memory));
        _tid = 5;
        const Bytes payload = counting(size);
        const int16_t n = _core.broadcast(tx(1063, payload));
        const size_t want_frames = size <= 7 ? 1 : (size + 2 + 6) / 7;
        ASSERT_EQ(n, int16_t(want_frames)) << size;
        const auto frames = queued();
        ASSERT_EQ(frames.size(), want_frames);
        Bytes back;
        ASSERT_TRUE(RefWire::payload_of(frames, SIG_A, back)) << size;
        EXPECT_EQ(back, payload);
        EXPECT_EQ(frames[0].data.back() & 0x1F, 5);
        // ...and frames made by the reference reassemble here.
        _got.clear();
        for (const auto &f :
             RefWire::frames_of(RefWire::message_id(24, 1063, 42), 9, SIG_A, payload)) {
            EXPECT_EQ(feed(f), RxResult::OK);
        }
        ASSERT_EQ(_got.size(), 1U) << size;
        EXPECT_EQ(_got[0].payload, payload);
        EXPECT_EQ(_got[0].t.source_node_id, 42);
        EXPECT_EQ(_got[0].t.transfer_id, 9);
        EXPECT_EQ(_got[0].t.kind, TransferKind::Broadcast);
    }
}

// The queue follows the bus's arbitration: lower id first, and frames of
// one id in the order queued (a transfer's frames never interleave with a
// later one's).
TEST_F(CoreFixture, QueueOrderedByIdThenFifo)
{
    ASSERT_EQ(_core.broadcast(tx(341, counting(20), 31, SIG_B)), 4);
    ASSERT_EQ(_core.broadcast(tx(341, counting(20), 31, SIG_B)), 4);
    ASSERT_EQ(_core.broadcast(tx(1030, Bytes{1, 2}, 7)), 1);
    const auto frames = queued();
    ASSERT_EQ(frames.size(), 9U);
    EXPECT_EQ(frames[0].id, RefWire::message_id(7, 1030, 10));
    const std::vector<RefWire::Frame> first(frames.begin() + 1, frames.begin() + 5);
    const std::vector<RefWire::Frame> second(frames.begin() + 5, frames.end());
    Bytes p;
    EXPECT_TRUE(RefWire::payload_of(first, SIG_B, p));
    EXPECT_EQ(first[0].data.back() & 0x1F, 0);
    EXPECT_TRUE(RefWire::payload_of(second, SIG_B, p));
    EXPECT_EQ(second[0].data.back() & 0x1F, 1);
}

// Anonymous: one frame, discriminator = payload CRC (14 bits) in bits
// 10..23, the type's low 2 bits in 8..9, source 0.
TEST_F(CoreFixture, AnonymousBroadcast)
{
    _core.set_node_id(0);
    const Bytes payload{0x01, 0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5};
    ASSERT_EQ(_core.broadcast(tx(1, payload, 30)), 1);
    const uint32_t disc = RefWire::crc16(payload) & 0x3FFFU;
    EXPECT_EQ(queued()[0].id, (30U << 24) | (disc << 10) | (1U << 8));
    EXPECT_EQ(_core.broadcast(tx(1, counting(8))), Canard::ERR_NODE_ID_NOT_SET);
    EXPECT_EQ(_core.broadcast(tx(341, payload)), Canard::ERR_INVALID_ARGUMENT);
    EXPECT_EQ(_core.request_or_respond(5, tx(1, payload, 24, SIG_A, TransferKind::Request)),
              Canard::ERR_NODE_ID_NOT_SET);
}

TEST_F(CoreFixture, AnonymousReception)
{
    const uint32_t id = (30U << 24) | (0x1234U << 10) | (1U << 8);
    ASSERT_EQ(feed({id, {0x01, 0xAA, 0xC3}}), RxResult::OK);
    ASSERT_EQ(_got.size(), 1U);
    EXPECT_EQ(_got[0].t.data_type_id, 1);
    EXPECT_EQ(_got[0].t.source_node_id, 0);
    EXPECT_EQ(_got[0].payload, (Bytes{0x01, 0xAA}));
    // A start frame without its end cannot be anonymous.
    EXPECT_EQ(feed({id, {1, 2, 3, 4, 5, 6, 7, 0x80}}), RxResult::INCOMPATIBLE);
}

TEST_F(CoreFixture, ArgumentErrors)
{
    EXPECT_EQ(_core.broadcast(tx(341, Bytes{1}, 32)), Canard::ERR_INVALID_ARGUMENT);
    EXPECT_EQ(_core.request_or_respond(0, tx(1, Bytes{}, 24, SIG_A, TransferKind::Request)),
              Canard::ERR_INVALID_ARGUMENT);
    EXPECT_EQ(_core.request_or_respond(128, tx(1, Bytes{}, 24, SIG_A, TransferKind::Request)),
              Canard::ERR_INVALID_ARGUMENT);
    EXPECT_EQ(_core.request_or_respond(5, tx(256, Bytes{}, 24, SIG_A, TransferKind::Request)),
              Canard::ERR_INVALID_ARGUMENT);
    EXPECT_TRUE(_core.tx_empty());
}

// Each fault of a received frame sequence gives its own result, and no
// transfer is delivered.
TEST_F(CoreFixture, ReceptionFaults)
{
    const uint32_t fix2 = RefWire::message_id(24, 1063, 42);
    const auto good = RefWire::frames_of(fix2, 3, SIG_A, counting(30)); // 5 frames
    struct Case {
        const char *what;
        std::vector<RefWire::Frame> frames;
        RxResult last;
    };
    std::vector<Case> cases;
    {
        auto f = good;
        f[4].data[0] ^= 0x01;
        cases.push_back({"payload bit flipped", f, RxResult::BAD_CRC});
    }
    {
        auto f = good;
        f[2].data.back() ^= 0x20;
        f.resize(3);
        cases.push_back({"toggle repeated", f, RxResult::WRONG_TOGGLE});
    }
    {
        auto f = good;
        f[2].data.back() = uint8_t((f[2].data.back() & ~0x1F) | 4);
        f.resize(3);
        cases.push_back({"transfer id changes", f, RxResult::UNEXPECTED_TID});
    }
    cases.push_back({"no start", {good[1]}, RxResult::MISSED_START});
    cases.push_back(
        {"start without room for the CRC", {{fix2, {0x12, 0x34, 0x80}}}, RxResult::SHORT_FRAME});
    cases.push_back({"no tail byte", {{fix2, {}}}, RxResult::INCOMPATIBLE});
    cases.push_back({"single frame with toggle set", {{fix2, {1, 0xE0}}}, RxResult::WRONG_TOGGLE});
    cases.push_back({"type nobody takes",
                     {{RefWire::message_id(24, 1000, 42), {1, 0xC0}}},
                     RxResult::NOT_WANTED});
    cases.push_back({"request for another node",
                     {{RefWire::service_id(24, 11, true, 11, 42), {1, 0xC0}}},
                     RxResult::WRONG_ADDRESS});
    cases.push_back({"service from node 0",
                     {{RefWire::service_id(24, 11, true, 10, 0), {1, 0xC0}}},
                     RxResult::INCOMPATIBLE});
    for (const Case &c : cases) {
        start(sizeof(_memory));
        _got.clear();
        RxResult r = RxResult::OK;
        for (size_t i = 0; i < c.frames.size(); i++) {
            r = feed(c.frames[i]);
            if (i + 1 < c.frames.size()) {
                ASSERT_EQ(r, RxResult::OK) << c.what << " frame " << i;
            }
        }
        EXPECT_EQ(r, c.last) << c.what;
        EXPECT_TRUE(_got.empty()) << c.what;
    }
}

TEST_F(CoreFixture, StandardFrameIsNotOurs)
{
    EXPECT_EQ(feed({0x123, {1, 0xC0}}, 1000, false), RxResult::INCOMPATIBLE);
    EXPECT_EQ(_asked, 0);
}

// A request for us is delivered with its kind and source.
TEST_F(CoreFixture, RequestForUs)
{
    ASSERT_EQ(feed({RefWire::service_id(20, 11, true, 10, 42), {5, 6, 0xC7}}), RxResult::OK);
    ASSERT_EQ(_got.size(), 1U);
    EXPECT_EQ(_got[0].t.kind, TransferKind::Request);
    EXPECT_EQ(_got[0].t.data_type_id, 11);
    EXPECT_EQ(_got[0].t.priority, 20);
    EXPECT_EQ(_got[0].t.transfer_id, 7);
}

// A new start drops the half-received transfer and begins again.
TEST_F(CoreFixture, NewStartRestarts)
{
    const uint32_t id = RefWire::message_id(24, 1063, 42);
    const auto a = RefWire::frames_of(id, 1, SIG_A, counting(20));
    const auto b = RefWire::frames_of(id, 2, SIG_A, Bytes(20, 0x77));
    ASSERT_EQ(feed(a[0]), RxResult::OK);
    ASSERT_EQ(feed(a[1]), RxResult::OK);
    for (const auto &f : b) {
        ASSERT_EQ(feed(f), RxResult::OK);
    }
    ASSERT_EQ(_got.size(), 1U);
    EXPECT_EQ(_got[0].payload, Bytes(20, 0x77));
    EXPECT_EQ(feed(a[2]), RxResult::MISSED_START); // a's tail finds no transfer
}

// Transfers of one type from two sources reassemble side by side.
TEST_F(CoreFixture, InterleavedSources)
{
    const auto a = RefWire::frames_of(RefWire::message_id(24, 1063, 42), 1, SIG_A, counting(20));
    const auto b = RefWire::frames_of(RefWire::message_id(24, 1063, 43), 1, SIG_A, Bytes(20, 0x55));
    ASSERT_EQ(a.size(), b.size());
    for (size_t i = 0; i < a.size(); i++) {
        ASSERT_EQ(feed(a[i]), RxResult::OK);
        ASSERT_EQ(feed(b[i]), RxResult::OK);
    }
    ASSERT_EQ(_got.size(), 2U);
    EXPECT_EQ(_got[0].payload, counting(20));
    EXPECT_EQ(_got[1].payload, Bytes(20, 0x55));
}

// A transfer whose frames stop for more than 2 s is dropped by the
// clean-up and its blocks return to the pool; one whose frames keep coming
// survives however long it takes.
TEST_F(CoreFixture, IdleTransferDroppedAfterTwoSeconds)
{
    const auto a = RefWire::frames_of(RefWire::message_id(24, 1063, 42), 1, SIG_A, counting(20));
    ASSERT_EQ(a.size(), 4U);
    const uint64_t t0 = 1000000;
    ASSERT_EQ(feed(a[0], t0), RxResult::OK);
    EXPECT_GT(_core.pool_stats().used, 0);
    _core.cleanup(t0 + 2000000);
    ASSERT_EQ(feed(a[1], t0 + 2000000), RxResult::OK); // exactly 2 s: kept
    _core.cleanup(t0 + 3900000);
    ASSERT_EQ(feed(a[2], t0 + 3900000), RxResult::OK); // 1.9 s after the last: kept
    _core.cleanup(t0 + 3900000 + 2000001);
    EXPECT_EQ(_core.pool_stats().used, 0);
    EXPECT_EQ(feed(a[3], t0 + 3900000 + 2000001), RxResult::MISSED_START);
    EXPECT_TRUE(_got.empty());
}

TEST_F(CoreFixture, TooLongTransferDropped)
{
    const auto f = RefWire::frames_of(RefWire::message_id(24, 1063, 42), 1, SIG_A,
                                      counting(Canard::Core::MAX_PAYLOAD + 1));
    RxResult r = RxResult::OK;
    for (const auto &frame : f) {
        r = feed(frame);
        if (r != RxResult::OK) {
            break;
        }
    }
    EXPECT_EQ(r, RxResult::TOO_LONG);
    EXPECT_TRUE(_got.empty());
}

// The clean-up removes frames sent on every interface and frames past their
// deadline, and keeps the rest.
TEST_F(CoreFixture, CleanupOfQueue)
{
    Canard::TxRequest late = tx(341, Bytes{1});
    late.deadline_us = 500;
    ASSERT_EQ(_core.broadcast(late), 1);
    Canard::TxRequest keep = tx(341, Bytes{2});
    keep.deadline_us = 5000;
    ASSERT_EQ(_core.broadcast(keep), 1);
    Canard::TxRequest done = tx(341, Bytes{3});
    ASSERT_EQ(_core.broadcast(done), 1);
    // "done" has gone out everywhere.
    Canard::TxItem *i = _core.tx_first();
    i = _core.tx_next(_core.tx_next(i));
    i->iface_mask = 0;
    _core.cleanup(1000);
    const auto frames = queued();
    ASSERT_EQ(frames.size(), 1U);
    EXPECT_EQ(frames[0].data[0], 2);
    EXPECT_EQ(_core.pool_stats().used, 1);
}

// A pool too small for a transfer queues none of it and loses no block.
TEST_F(CoreFixture, PoolExhaustion)
{
    start(5 * Canard::BlockPool::BLOCK_SIZE + 7);
    EXPECT_EQ(_core.pool_stats().capacity, 5);
    EXPECT_EQ(_core.broadcast(tx(1063, counting(62))), Canard::ERR_OUT_OF_MEMORY);
    EXPECT_TRUE(_core.tx_empty());
    EXPECT_EQ(_core.pool_stats().used, 0);
    EXPECT_EQ(_tid, 0); // not taken
    // Reception: state + 1 block, then the pool runs dry.
    for (int k = 0; k < 5; k++) {
        ASSERT_EQ(_core.broadcast(tx(341, Bytes{1})), 1);
    }
    const auto f = RefWire::frames_of(RefWire::message_id(24, 1063, 42), 1, SIG_A, counting(20));
    EXPECT_EQ(feed(f[0]), RxResult::OUT_OF_MEMORY);
}

// Senders and the receiving thread share the pool: every block taken or
// given back must be under the pool's own lock. The lock here notes the
// blocks in use whenever it is given back and checks, at the next take,
// that nothing changed while nobody held it.
TEST(CanardPool, BlocksChangeOnlyUnderThePoolLock)
{
    struct WatchLock : Canard::Lock {
        const Canard::Core *core = nullptr;
        int depth = 0;
        int takes = 0;
        int changed_unlocked = 0;
        uint16_t used_at_give = 0;
        void take() override
        {
            if (depth == 0 && core != nullptr && core->pool_stats().used != used_at_give) {
                changed_unlocked++;
            }
            depth++;
            takes++;
        }
        void give() override
        {
            depth--;
            if (depth == 0 && core != nullptr) {
                used_at_give = core->pool_stats().used;
            }
        }
    } lock;
    alignas(8) static uint8_t memory[4096];
    Canard::Core core;
    lock.core = &core;
    core.init(
        memory, sizeof(memory), &lock,
        [](void *, uint64_t *sig, uint16_t, TransferKind, uint8_t) {
            *sig = SIG_A;
            return true;
        },
        [](void *, const Canard::RxTransfer &) {}, nullptr);
    core.set_node_id(10);
    lock.used_at_give = core.pool_stats().used;
    uint8_t tid = 0;
    const Bytes payload = [] {
        Bytes b(62);
        for (size_t i = 0; i < b.size(); i++) {
            b[i] = uint8_t(i);
        }
        return b;
    }();
    const Canard::TxRequest req{TransferKind::Broadcast,  SIG_A,   1063, &tid, 24, payload.data(),
                                uint16_t(payload.size()), 1000000, 1};
    // Queue (allocation), receive a multi-frame transfer (allocation and
    // release), clean up the late queue (release).
    ASSERT_EQ(core.broadcast(req), 10);
    const int after_queue = lock.takes;
    EXPECT_GT(after_queue, 0);
    for (const auto &f : RefWire::frames_of(RefWire::message_id(24, 1063, 42), 1, SIG_A, payload)) {
        Canard::Frame frame{};
        frame.id = f.id | Canard::FRAME_EFF;
        frame.len = uint8_t(f.data.size());
        memcpy(frame.data, f.data.data(), f.data.size());
        (void)core.handle_rx_frame(frame, 1000);
    }
    const int after_rx = lock.takes;
    EXPECT_GT(after_rx, after_queue);
    core.cleanup(5000000);
    EXPECT_GT(lock.takes, after_rx);
    EXPECT_TRUE(core.tx_empty());
    EXPECT_EQ(lock.depth, 0);
    EXPECT_EQ(lock.changed_unlocked, 0);
    EXPECT_EQ(core.pool_stats().used, 0);
}

} // namespace

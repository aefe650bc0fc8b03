// Publisher, subscriber, client and server over a transport whose queue
// the test reads back with the reference frame layer, and the handler
// list's lookup by data type and kind.
#include <gtest/gtest.h>

#include "dronecan/uavcan/protocol/GetNodeInfo.hpp"
#include "dronecan/uavcan/protocol/NodeStatus.hpp"
#include "dronecan/uavcan/protocol/dynamic_node_id/Allocation.hpp"
#include "dronecan/uavcan/protocol/param/GetSet.hpp"
#include "platform/dronecan/CanardPublisher.hpp"
#include "platform/dronecan/CanardService.hpp"
#include "platform/dronecan/CanardSubscriber.hpp"
#include "tests/platform/dronecan/RefWire.hpp"

namespace {

using Bytes = std::vector<uint8_t>;
using Canard::TransferKind;
namespace up = HK_DSDL::uavcan::protocol;

// Every client, server and subscriber below is built with this index, and the node's static
// callbacks look handlers up under the same one. The two sides must agree, or a received transfer
// finds no handler.
constexpr uint8_t DRIVER = 2; // a list no other test program part uses

// The node side: a transport core whose reception goes to the handler list.
class Node : public Canard::Interface {
public:
    explicit Node(uint8_t node_id)
    {
        // The core is handed addresses inside this object, both the memory pool and this, so a
        // Node has to stay where it was built.
        core.init(memory, sizeof(memory), nullptr, &Node::accept, &Node::receive, this);
        core.set_node_id(node_id);
    }
    bool broadcast(const Canard::Transfer &t) override { return core.broadcast(request_of(t)) > 0; }
    bool request(uint8_t dest, const Canard::Transfer &t) override
    {
        // Requests and responses take the same path, because the kind travels inside the
        // TxRequest. A result of zero or less counts as failure.
        return core.request_or_respond(dest, request_of(t)) > 0;
    }
    bool respond(uint8_t dest, const Canard::Transfer &t) override
    {
        return core.request_or_respond(dest, request_of(t)) > 0;
    }
    uint8_t get_node_id() const override { return core.node_id(); }

    // Takes the queued frames out (in queue order).
    std::vector<RefWire::Frame> drain()
    {
        std::vector<RefWire::Frame> out;
        for (Canard::TxItem *i = core.tx_first(); i != nullptr; i = core.tx_next(i)) {
            // The bytes are copied out, since the item belongs to the core and is gone after the
            // cleanup below.
            out.push_back({i->id, Bytes(i->data, i->data + i->len)});
            // An item with no interface left to go out on can be dropped by cleanup. Removal waits
            // until the walk is over, because tx_next still needs the current item.
            i->iface_mask = 0;
        }
        core.cleanup(0);
        return out;
    }

    Canard::RxResult feed(const RefWire::Frame &f)
    {
        Canard::Frame frame{};
        // The flag marks an extended identifier. OR-ing it in leaves an id that already carries it
        // unchanged.
        frame.id = f.id | Canard::FRAME_EFF;
        frame.len = uint8_t(f.data.size());
        // The whole of f is copied, so it must be no longer than frame.data.
        memcpy(frame.data, f.data.data(), f.data.size());
        return core.handle_rx_frame(frame, 1000);
    }

    Canard::Core core;

private:
    static Canard::TxRequest request_of(const Canard::Transfer &t)
    {
        // The fields are filled by position, so this order has to follow the declaration of
        // TxRequest.
        return {t.kind,        t.signature, t.data_type_id,
                t.transfer_id, t.priority,  t.payload,
                t.length,      1000000,     1};
    }
    // Writes the type's signature through sig, which the core needs for the CRC of a multi-frame
    // transfer. The source node is ignored here, so a response from the wrong node still reaches
    // the client, which has to refuse it itself.
    static bool accept(void *, uint64_t *sig, uint16_t dtid, TransferKind kind, uint8_t)
    {
        return Canard::HandlerList::of(DRIVER)->accepts(dtid, kind, sig);
    }
    static void receive(void *, const Canard::RxTransfer &t)
    {
        Canard::HandlerList::of(DRIVER)->dispatch(t);
    }

    alignas(8) uint8_t memory[8192];
};

// What the callbacks saw, one entry per call, so the sizes count deliveries. Only on_info fills
// names_len.
struct Seen {
    std::vector<uint8_t> sources;
    std::vector<uint8_t> names_len;
};

void on_info(void *ctx, const Canard::RxTransfer &t, const up::GetNodeInfo::Response &r)
{
    static_cast<Seen *>(ctx)->sources.push_back(t.source_node_id);
    static_cast<Seen *>(ctx)->names_len.push_back(r.name.len);
}

void on_alloc(void *ctx, const Canard::RxTransfer &t, const up::dynamic_node_id::Allocation &)
{
    static_cast<Seen *>(ctx)->sources.push_back(t.source_node_id);
}

// Encodes a response that is zero except for the name's length, in a buffer of the largest size
// that is then cut to what encode returned. A name of 5 gives 41 + 5 = 46 bytes, which with the
// two CRC bytes takes 7 frames.
Bytes info_payload(uint8_t name_len)
{
    up::GetNodeInfo::Response r{};
    r.name.len = name_len;
    Bytes out(up::GetNodeInfo::Response::MAX_SIZE);
    out.resize(size_t(r.encode(out.data(), uint32_t(out.size()))));
    return out;
}

// A response counts only from the node asked and with the transfer id of
// the request awaited from it.
TEST(CanardWrappers, ClientTakesOnlyTheAwaitedResponse)
{
    Node node(10);
    Seen seen;
    Canard::Client<up::GetNodeInfo> client(node, on_info, &seen, DRIVER);
    ASSERT_TRUE(client.request(42, up::GetNodeInfo::Request{}));
    const auto req = node.drain();
    // An empty request has no payload, so one frame holding just the tail byte carries it.
    ASSERT_EQ(req.size(), 1U);
    EXPECT_EQ(req[0].id, RefWire::service_id(24, 1, true, 42, 10));
    // The last byte of a frame is its tail byte, whose low five bits are the transfer id. It is
    // read off the wire so that the answers below match whatever id the client chose.
    const unsigned tid = req[0].data.back() & 0x1F;

    struct {
        const char *what;
        uint8_t from;
        unsigned tid;
        bool taken;
    } const cases[] = {
        {"another node", 43, tid, false},
        {"another transfer id", 42, (tid + 1) & 31, false},
        {"the node asked", 42, tid, true},
        {"a repeat after the answer", 42, tid, false},
    };
    // The order of the rows matters: both wrong answers come while the request is still open, and
    // the repeat comes after the right answer has closed it.
    for (const auto &c : cases) {
        const size_t before = seen.sources.size();
        for (const auto &f :
             RefWire::frames_of(RefWire::service_id(24, 1, false, 10, c.from), c.tid,
                                up::GetNodeInfo::SIGNATURE, info_payload(5))) {
            // The transport reports OK for refused answers too, as they are intact transfers; the
            // refusal happens in the client.
            ASSERT_EQ(node.feed(f), Canard::RxResult::OK) << c.what;
        }
        EXPECT_EQ(seen.sources.size() - before, c.taken ? 1U : 0U) << c.what;
    }
    // Three of the four rows are refused: the wrong node, the wrong transfer id and the repeat.
    EXPECT_EQ(client.unexpected_responses(), 3U);
    EXPECT_FALSE(client.awaiting(42));
}

// Message 1 (allocation) and service 1 (node information) share an id: each
// kind must find its own handler and signature, or the multi-frame
// response's CRC is checked against the wrong type.
TEST(CanardWrappers, MessageAndServiceOfOneIdKeepApart)
{
    Node node(10);
    Seen info_seen, alloc_seen;
    Canard::Subscriber<up::dynamic_node_id::Allocation> alloc(on_alloc, &alloc_seen, DRIVER);
    Canard::Client<up::GetNodeInfo> client(node, on_info, &info_seen, DRIVER);
    uint64_t sig = 0;
    ASSERT_TRUE(Canard::HandlerList::of(DRIVER)->accepts(1, TransferKind::Broadcast, &sig));
    EXPECT_EQ(sig, up::dynamic_node_id::Allocation::SIGNATURE);
    ASSERT_TRUE(Canard::HandlerList::of(DRIVER)->accepts(1, TransferKind::Response, &sig));
    EXPECT_EQ(sig, up::GetNodeInfo::SIGNATURE);

    ASSERT_TRUE(client.request(42, up::GetNodeInfo::Request{}));
    const unsigned tid = node.drain()[0].data.back() & 0x1F;
    // A 40-byte name makes an 81-byte payload, far beyond one frame, so the transfer passes only
    // if the CRC was seeded with the service's signature.
    for (const auto &f : RefWire::frames_of(RefWire::service_id(24, 1, false, 10, 42), tid,
                                            up::GetNodeInfo::SIGNATURE, info_payload(40))) {
        ASSERT_EQ(node.feed(f), Canard::RxResult::OK);
    }
    ASSERT_EQ(info_seen.names_len.size(), 1U);
    EXPECT_EQ(info_seen.names_len[0], 40);
    EXPECT_TRUE(alloc_seen.sources.empty());
}

bool answer_getset(void *, const Canard::RxTransfer &, const up::param::GetSet::Request &q,
                   up::param::GetSet::Response &r)
{
    r.value.union_tag = up::param::Value::TAG_integer_value;
    // Derived from the request, so that the 120 checked below shows that index 12 was decoded and
    // handed over.
    r.value.integer_value = q.index * 10;
    r.name.len = 3;
    memcpy(r.name.data, "ABC", 3);
    return true;
}

// A server answers to the requester with the request's transfer id and
// priority.
TEST(CanardWrappers, ServerAnswersWithRequestsTransferIdAndPriority)
{
    Node node(10);
    Canard::Server<up::param::GetSet> server(node, answer_getset, nullptr, DRIVER);
    up::param::GetSet::Request q{};
    q.index = 12;
    Bytes payload(up::param::GetSet::Request::MAX_SIZE);
    payload.resize(size_t(q.encode(payload.data(), uint32_t(payload.size()))));
    // Node 77 asks node 10 with transfer id 13 and priority 20. These differ from the 24 and 42
    // used above, so they can be traced into the answer.
    for (const auto &f : RefWire::frames_of(RefWire::service_id(20, 11, true, 10, 77), 13,
                                            up::param::GetSet::SIGNATURE, payload)) {
        ASSERT_EQ(node.feed(f), Canard::RxResult::OK);
    }
    const auto out = node.drain();
    ASSERT_FALSE(out.empty());
    // Destination and source have changed places, while priority 20 and type 11 stay.
    EXPECT_EQ(out[0].id, RefWire::service_id(20, 11, false, 77, 10));
    EXPECT_EQ(out[0].data.back() & 0x1F, 13);
    Bytes back;
    // The int64 and the three name bytes alone exceed one frame, so the frames must be joined
    // before decoding.
    ASSERT_TRUE(RefWire::payload_of(out, up::param::GetSet::SIGNATURE, back));
    up::param::GetSet::Response r{};
    ASSERT_TRUE(r.decode(back.data(), uint32_t(back.size())));
    EXPECT_EQ(r.value.integer_value, 120);
    EXPECT_EQ(r.name.len, 3);
}

// A subscriber never hands on a payload that does not decode.
TEST(CanardWrappers, SubscriberDropsUndecodable)
{
    Node node(10);
    Seen seen;
    Canard::Subscriber<up::dynamic_node_id::Allocation> alloc(on_alloc, &seen, DRIVER);
    // 17 unique-id bytes: beyond the bound of 16.
    for (const auto &f :
         RefWire::frames_of(RefWire::message_id(24, 1, 42), 0,
                            up::dynamic_node_id::Allocation::SIGNATURE, Bytes(18, 1))) {
        // OK even so: the transfer is intact for the transport, and it fails only when the
        // subscriber decodes it.
        ASSERT_EQ(node.feed(f), Canard::RxResult::OK);
    }
    EXPECT_TRUE(seen.sources.empty());
    EXPECT_EQ(alloc.decode_errors(), 1U);
}

// One counter per publisher, wrapping at 32.
TEST(CanardWrappers, PublisherTransferIdsWrap)
{
    Node node(10);
    Canard::Publisher<up::NodeStatus> pub(node, 31, 1000);
    std::vector<unsigned> tids;
    // 34 rounds go two past the wrap, giving 0 to 31 and then 0 and 1.
    for (int i = 0; i < 34; i++) {
        ASSERT_TRUE(pub.broadcast(up::NodeStatus{}));
        // Emptying the queue each round leaves just this round's frame. The 7 payload bytes and
        // the tail byte fill exactly one 8-byte frame.
        const auto f = node.drain();
        ASSERT_EQ(f.size(), 1U);
        EXPECT_EQ(f[0].id, RefWire::message_id(31, 341, 10));
        tids.push_back(f[0].data.back() & 0x1F);
    }
    EXPECT_EQ(tids[0], 0U);
    EXPECT_EQ(tids[31], 31U);
    EXPECT_EQ(tids[32], 0U);
    EXPECT_EQ(tids[33], 1U);
}

} // namespace

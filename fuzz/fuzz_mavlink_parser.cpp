// Fuzz target: the MAVLink frame parser. The input is a script: each step
// either feeds raw bytes or sends a real frame of any message (its record
// taken from the input, optionally MAVLink 1, signed, with one bit flipped)
// and feeds its bytes. Every accepted frame must be a known message, decode
// into a record of exactly its size, read zeros past its wire length, and
// come out of a second parser unchanged when sent on again.
#include <stdint.h>
#include <string.h>

#include <vector>

#include "mavlink/HK_MAVLinkCatalog.hpp"

namespace {

class Capture : public HK_MAVLinkChannelIO {
public:
    uint16_t txspace(uint8_t) override { return 8192; }
    void send_lock(uint8_t, uint16_t) override {}
    void send_buffer(uint8_t chan, const uint8_t *b, uint16_t n) override
    {
        out[chan].insert(out[chan].end(), b, b + n);
    }
    void send_unlock(uint8_t) override {}
    std::vector<uint8_t> out[MAVLINK_COMM_NUM_BUFFERS];
};

Capture io;
mavlink_signing_t tx_signing, rx_signing;
mavlink_signing_streams_t rx_streams;
mavlink_message_t rx_frame, echo_frame;

bool accept_odd_ids(const mavlink_status_t *, uint32_t msgid)
{
    return (msgid & 1) != 0;
}

void check(bool ok)
{
    if (!ok)
        __builtin_trap();
}

const HK_MAVCatalogMessage *find(uint32_t id)
{
    for (const HK_MAVCatalogMessage &m : hk_mav_catalog) {
        if (m.id == id)
            return &m;
    }
    return nullptr;
}

void accepted(const mavlink_message_t &f)
{
    const HK_MAVCatalogMessage *m = find(f.msgid);
    check(m != nullptr && mavlink_get_msg_entry(f.msgid) != nullptr);
    for (unsigned i = f.len; i < m->max_len; i++)
        check(f.payload[i] == 0);
    std::vector<uint8_t> record(m->record_size); // exact size: ASan sees any overrun
    m->decode(&f, record.data());

    // Sent on unchanged, a second parser takes the same frame.
    uint8_t wire[MAVLINK_MAX_PACKET_LEN];
    const uint16_t n = mavlink_msg_to_send_buffer(wire, &f);
    int frames = 0;
    for (uint16_t i = 0; i < n; i++) {
        if (mavlink_parse_char(MAVLINK_COMM_2, wire[i], &echo_frame) == MAVLINK_FRAMING_OK) {
            frames++;
            check(i == n - 1 && echo_frame.msgid == f.msgid && echo_frame.len == f.len &&
                  echo_frame.seq == f.seq &&
                  memcmp(echo_frame.payload, f.payload, sizeof(f.payload)) == 0);
        }
    }
    check(frames == 1);
}

void feed(const uint8_t *bytes, size_t n)
{
    for (size_t i = 0; i < n; i++) {
        if (mavlink_parse_char(MAVLINK_COMM_1, bytes[i], &rx_frame) == MAVLINK_FRAMING_OK) {
            do {
                accepted(rx_frame);
            } while (mavlink_parse_resume(MAVLINK_COMM_1, &rx_frame) == MAVLINK_FRAMING_OK);
        }
    }
}

void setup(uint8_t mode)
{
    for (uint8_t c = 0; c < MAVLINK_COMM_NUM_BUFFERS; c++) {
        mavlink_reset_channel_status(c);
        io.out[c].clear();
    }
    mavlink_set_channel_io(&io);
    static const uint8_t KEY[32] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
                                    17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
    tx_signing = {};
    tx_signing.flags = MAVLINK_SIGNING_FLAG_SIGN_OUTGOING;
    tx_signing.timestamp = 1000000000;
    memcpy(tx_signing.secret_key, KEY, sizeof(KEY));
    rx_signing = tx_signing;
    rx_signing.accept_unsigned_callback = (mode & 4) ? accept_odd_ids : nullptr;
    rx_streams = {};
    if (mode & 1)
        mavlink_get_channel_status(MAVLINK_COMM_0)->signing = &tx_signing;
    if (mode & 2) {
        mavlink_get_channel_status(MAVLINK_COMM_1)->signing = &rx_signing;
        mavlink_get_channel_status(MAVLINK_COMM_1)->signing_streams = &rx_streams;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    setup(data[0]);
    size_t pos = 1;
    while (pos < size) {
        const uint8_t op = data[pos++];
        const size_t left = size - pos;
        if ((op & 1) == 0) {
            // Raw bytes.
            const size_t n = std::min<size_t>(op >> 1, left);
            feed(data + pos, n);
            pos += n;
            continue;
        }
        // A real frame: message index (2 bytes), then its record's bytes.
        if (left < 2)
            break;
        const HK_MAVCatalogMessage &m =
            hk_mav_catalog[(data[pos] | (data[pos + 1] << 8)) % hk_mav_catalog_count];
        pos += 2;
        std::vector<uint8_t> record(m.record_size, 0);
        const size_t take = std::min(record.size(), size - pos);
        memcpy(record.data(), data + pos, take);
        pos += take;
        mavlink_status_t *tx = mavlink_get_channel_status(MAVLINK_COMM_0);
        tx->flags = (op & 2) ? MAVLINK_STATUS_FLAG_OUT_MAVLINK1 : 0;
        io.out[0].clear();
        m.send(MAVLINK_COMM_0, record.data());
        std::vector<uint8_t> frame = io.out[0];
        if ((op & 4) && !frame.empty()) {
            const size_t bit = size_t(op >> 3) * 37u % (frame.size() * 8);
            frame[bit / 8] ^= uint8_t(1u << (bit % 8));
        }
        feed(frame.data(), frame.size());
    }
    return 0;
}

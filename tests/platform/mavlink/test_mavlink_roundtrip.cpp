// Every message of the definitions, filled with random values, through
// send, parse and decode: the record comes back field for field, in
// MAVLink 2 whole and in MAVLink 1 with its extension fields zero.
#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <random>
#include <vector>

#include "mavlink/HK_MAVLinkCatalog.hpp"
#include "tests/platform/mavlink/HK_MAVLinkTestIO.hpp"

namespace {

size_t field_bytes(const HK_MAVCatalogField &f)
{
    return size_t(f.element_size) * (f.array_length ? f.array_length : 1);
}

void fill_random(const HK_MAVCatalogMessage &m, uint8_t *record, std::mt19937 &rng)
{
    memset(record, 0, m.record_size);
    for (uint8_t i = 0; i < m.field_count; i++) {
        const HK_MAVCatalogField &f = m.fields[i];
        for (size_t k = 0; k < field_bytes(f); k++) {
            record[f.record_offset + k] = uint8_t(rng());
        }
    }
}

// Compares two records field by field (padding ignored); `base_only` expects
// the extension fields of `got` to be zero. The protocol-version byte reads
// back as the version the packer fills in.
void expect_same(const HK_MAVCatalogMessage &m, const uint8_t *sent, const uint8_t *got,
                 bool base_only)
{
    for (uint8_t i = 0; i < m.field_count; i++) {
        const HK_MAVCatalogField &f = m.fields[i];
        std::vector<uint8_t> want(sent + f.record_offset, sent + f.record_offset + field_bytes(f));
        if (f.version_byte)
            want.assign(1, MAVLINK_VERSION);
        if (base_only && f.extension)
            want.assign(field_bytes(f), 0);
        const std::vector<uint8_t> have(got + f.record_offset,
                                        got + f.record_offset + field_bytes(f));
        EXPECT_EQ(have, want) << m.name << "." << f.name;
    }
}

} // namespace

using MAVLinkRoundTrip = MAVLinkFixture;

TEST_F(MAVLinkRoundTrip, EveryMessageComesBackFieldForField)
{
    std::mt19937 rng(20261221);
    alignas(8) uint8_t sent[512], got[512];
    for (size_t i = 0; i < hk_mav_catalog_count; i++) {
        const HK_MAVCatalogMessage &m = hk_mav_catalog[i];
        ASSERT_LE(m.record_size, sizeof(sent)) << m.name;
        struct Case {
            bool mavlink1;
        };
        const Case cases[] = {{false}, {true}};
        for (const Case &c : cases) {
            if (c.mavlink1 && m.id > 255)
                continue;
            SCOPED_TRACE(c.mavlink1 ? "MAVLink 1" : "MAVLink 2");
            reset();
            if (c.mavlink1)
                status(0).flags |= MAVLINK_STATUS_FLAG_OUT_MAVLINK1;
            for (int round = 0; round < 3; round++) {
                fill_random(m, sent, rng);
                if (round == 2) {
                    // Zero the tail fields so the MAVLink 2 frame gets cut.
                    for (uint8_t k = 0; k < m.field_count; k++) {
                        if (m.fields[k].wire_offset >= m.min_len / 2) {
                            memset(sent + m.fields[k].record_offset, 0, field_bytes(m.fields[k]));
                        }
                    }
                }
                io.out[0].clear();
                const uint8_t seq = status(0).current_tx_seq;
                ASSERT_TRUE(m.send(MAVLINK_COMM_0, sent)) << m.name;
                const auto frames = parse(1, io.out[0]);
                ASSERT_EQ(frames.size(), 1u) << m.name;
                EXPECT_EQ(frames[0].msgid, m.id);
                memset(got, 0xA5, sizeof(got));
                m.decode(&frames[0], got);
                expect_same(m, sent, got, c.mavlink1);

                // The same record packed into a message buffer gives the same bytes.
                status(0).current_tx_seq = seq;
                mavlink_message_t msg{};
                msg.msgid = 0xFFFFFF;
                const uint16_t n =
                    m.encode(mavlink_system.sysid, mavlink_system.compid, &msg, sent);
                uint8_t buf[MAVLINK_MAX_PACKET_LEN];
                ASSERT_EQ(mavlink_msg_to_send_buffer(buf, &msg), n);
                EXPECT_EQ(std::vector<uint8_t>(buf, buf + n), io.out[0]) << m.name;
            }
        }
    }
}

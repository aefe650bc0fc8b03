// The generated message table and records against values fixed elsewhere:
// the ids, lengths and CRC extras the system's own protocols quote, and an
// independent derivation of wire order, lengths and CRC extras from the
// fields in declaration order.
#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "mavlink/HK_MAVLinkCatalog.hpp"
#include "tests/platform/mavlink/HK_MAVLinkReferenceCRC.hpp"

namespace {

uint16_t crc_str(const std::string &s, uint16_t crc)
{
    // The running CRC goes in and comes out without a final step, so hashing a text in pieces
    // gives the same value as hashing it whole.
    return reference_crc16(reinterpret_cast<const uint8_t *>(s.data()), s.size(), crc);
}

// What derive() works out for one message. The offsets are listed in wire order, base fields first
// and extensions after them.
struct Derived {
    uint8_t min_len = 0, max_len = 0, crc_extra = 0;
    std::vector<std::pair<std::string, uint8_t>> offsets; // field name, wire offset
};

// Wire order and CRC extra from the declaration-order field list alone.
Derived derive(const HK_MAVCatalogMessage &m)
{
    // Extensions are kept apart because they are not sorted, do not enter the CRC extra and do not
    // count towards min_len.
    std::vector<const HK_MAVCatalogField *> base, ext;
    for (uint8_t i = 0; i < m.field_count; i++) {
        (m.fields[i].extension ? ext : base).push_back(&m.fields[i]);
    }
    // The sort must be stable: fields of equal size keep their declaration order, and a swap would
    // change both offsets and CRC. Arrays sort by element size, so the 90 data bytes of LOG_DATA
    // rank as one-byte fields, behind ofs and id.
    std::stable_sort(base.begin(), base.end(),
                     [](const HK_MAVCatalogField *a, const HK_MAVCatalogField *b) {
                         return a->element_size > b->element_size;
                     });
    Derived d;
    uint16_t crc = crc_str(std::string(m.name) + " ", 0xFFFF);
    unsigned offset = 0;
    for (const HK_MAVCatalogField *f : base) {
        // The version byte is hashed under the plain type name uint8_t, whatever type name the
        // catalog gives it.
        const std::string type = f->version_byte ? "uint8_t" : f->type_name;
        crc = crc_str(type + " ", crc);
        crc = crc_str(std::string(f->name) + " ", crc);
        // An array adds its length as one raw byte, not as digits. Scalars have array_length 0 and
        // add nothing.
        if (f->array_length) {
            crc = reference_crc16(&f->array_length, 1, crc);
        }
        d.offsets.push_back({f->name, uint8_t(offset)});
        // A scalar's length of 0 counts as one element. LOG_DATA adds up to 4 + 2 + 1 + 90 = 97.
        offset += f->element_size * (f->array_length ? f->array_length : 1);
    }
    // Taken before the extensions are added. For STATUSTEXT this is 1 + 50 = 51, which is also
    // where its first extension, id, begins.
    d.min_len = uint8_t(offset);
    for (const HK_MAVCatalogField *f : ext) {
        d.offsets.push_back({f->name, uint8_t(offset)});
        offset += f->element_size * (f->array_length ? f->array_length : 1);
    }
    d.max_len = uint8_t(offset);
    // Folds the 16-bit CRC to one byte by XOR of its halves: 0x1234 would give 0x34 ^ 0x12 = 0x26.
    d.crc_extra = uint8_t((crc & 0xFF) ^ (crc >> 8));
    return d;
}

} // namespace

TEST(MAVLinkDefinitions, IdsLengthsAndCrcExtrasTheProtocolsQuote)
{
    struct Case {
        uint32_t id;
        uint8_t crc_extra;
        uint8_t len; // full payload length
    };
    const Case cases[] = {
        {0, 50, 9},      // HEARTBEAT
        {117, 128, 6},   // LOG_REQUEST_LIST
        {118, 56, 14},   // LOG_ENTRY
        {119, 116, 12},  // LOG_REQUEST_DATA
        {120, 134, 97},  // LOG_DATA
        {121, 237, 2},   // LOG_ERASE
        {122, 203, 2},   // LOG_REQUEST_END
        {168, 1, 12},    // WIND
        {184, 159, 206}, // REMOTE_LOG_DATA_BLOCK
        {185, 186, 7},   // REMOTE_LOG_BLOCK_STATUS
    };
    for (const Case &c : cases) {
        const mavlink_msg_entry_t *e = mavlink_get_msg_entry(c.id);
        // ASSERT leaves the test here, so the checks below do not dereference a null entry.
        ASSERT_NE(e, nullptr) << c.id;
        EXPECT_EQ(e->crc_extra, c.crc_extra) << c.id;
        EXPECT_EQ(e->max_msg_len, c.len) << c.id;
    }
    // The generated constants agree with the table.
    EXPECT_EQ(MAVLINK_MSG_ID_WIND, 168u);
    EXPECT_EQ(MAVLINK_MSG_ID_WIND_LEN, 12);
    EXPECT_EQ(MAVLINK_MSG_ID_WIND_MIN_LEN, 12);
    EXPECT_EQ(MAVLINK_MSG_ID_WIND_CRC, 1);
}

TEST(MAVLinkDefinitions, FieldOffsetsTheProtocolsQuote)
{
    // Wire order puts larger types first: LOG_DATA is ofs, id, count, data;
    // REMOTE_LOG_DATA_BLOCK has its targets at 4 and 5; VISION_POSITION_DELTA
    // has its time stamps first and the confidence at 40.
    struct Case {
        const char *message;
        const char *field;
        uint8_t offset;
    };
    const Case cases[] = {
        {"LOG_DATA", "ofs", 0},
        {"LOG_DATA", "id", 4},
        {"LOG_DATA", "count", 6},
        {"LOG_DATA", "data", 7},
        {"REMOTE_LOG_DATA_BLOCK", "target_system", 4},
        {"REMOTE_LOG_DATA_BLOCK", "target_component", 5},
        {"REMOTE_LOG_DATA_BLOCK", "data", 6},
        {"VISION_POSITION_DELTA", "time_usec", 0},
        {"VISION_POSITION_DELTA", "time_delta_usec", 8},
        {"VISION_POSITION_DELTA", "confidence", 40},
        {"GPS_RTCM_DATA", "flags", 0},
        {"GPS_RTCM_DATA", "len", 1},
        {"GPS_RTCM_DATA", "data", 2},
        {"STATUSTEXT", "severity", 0},
        {"STATUSTEXT", "text", 1},
        {"STATUSTEXT", "id", 51}, // extension, after the base fields
        {"STATUSTEXT", "chunk_seq", 53},
    };
    for (const Case &c : cases) {
        const HK_MAVCatalogMessage *m = nullptr;
        // Looked up by name; a message missing from the catalog leaves m null and stops at the
        // assertion below.
        for (const HK_MAVCatalogMessage &cm : hk_mav_catalog) {
            if (strcmp(cm.name, c.message) == 0)
                m = &cm;
        }
        ASSERT_NE(m, nullptr) << c.message;
        const HK_MAVCatalogField *f = nullptr;
        for (uint8_t i = 0; i < m->field_count; i++) {
            if (strcmp(m->fields[i].name, c.field) == 0)
                f = &m->fields[i];
        }
        ASSERT_NE(f, nullptr) << c.message << "." << c.field;
        EXPECT_EQ(f->wire_offset, c.offset) << c.message << "." << c.field;
    }
}

TEST(MAVLinkDefinitions, EveryMessageMatchesAnIndependentDerivation)
{
    // Without a lower bound, an empty or cut-off catalog would pass the loop with little or
    // nothing checked.
    ASSERT_GT(hk_mav_catalog_count, 300u);
    uint32_t last_id = 0;
    for (size_t i = 0; i < hk_mav_catalog_count; i++) {
        const HK_MAVCatalogMessage &m = hk_mav_catalog[i];
        SCOPED_TRACE(m.name);
        // The first entry has no predecessor, and last_id starts at 0, which is itself a valid id
        // (HEARTBEAT), so comparing it would fail.
        if (i > 0) {
            EXPECT_GT(m.id, last_id) << "catalog sorted by id, no id twice";
        }
        last_id = m.id;
        const Derived d = derive(m);
        EXPECT_EQ(m.min_len, d.min_len);
        EXPECT_EQ(m.max_len, d.max_len);
        EXPECT_EQ(m.crc_extra, d.crc_extra);
        // Matched by name because the derived list is in wire order, while the catalog fields are
        // walked in declaration order.
        for (const auto &off : d.offsets) {
            for (uint8_t k = 0; k < m.field_count; k++) {
                if (off.first == m.fields[k].name) {
                    EXPECT_EQ(m.fields[k].wire_offset, off.second) << off.first;
                }
            }
        }
        // The runtime's lookup table is held to the same derived values as the catalog, so the two
        // cannot drift apart unnoticed.
        const mavlink_msg_entry_t *e = mavlink_get_msg_entry(m.id);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->crc_extra, d.crc_extra);
        EXPECT_EQ(e->min_msg_len, d.min_len);
        EXPECT_EQ(e->max_msg_len, d.max_len);
        // Routing's target offsets name the uint8 target fields.
        for (const auto &target :
             {std::make_pair("target_system", MAV_MSG_ENTRY_FLAG_HAVE_TARGET_SYSTEM),
              std::make_pair("target_component", MAV_MSG_ENTRY_FLAG_HAVE_TARGET_COMPONENT)}) {
            // The flag has to agree with the field both ways: a flag without a field fails just
            // like a field without a flag. The offset is compared only when the field exists.
            bool have = false;
            uint8_t ofs = 0;
            for (const auto &off : d.offsets) {
                if (off.first == target.first) {
                    have = true;
                    ofs = off.second;
                }
            }
            EXPECT_EQ((e->flags & target.second) != 0, have) << target.first;
            if (have) {
                // The loop variable's flag decides which of the two offset columns is read.
                const uint8_t table_ofs = target.second == MAV_MSG_ENTRY_FLAG_HAVE_TARGET_SYSTEM
                                              ? e->target_system_ofs
                                              : e->target_component_ofs;
                EXPECT_EQ(table_ofs, ofs) << target.first;
            }
        }
    }
}

TEST(MAVLinkDefinitions, UnknownIdsHaveNoEntry)
{
    // Small gaps between defined ids, the largest 24-bit id, and 0x1000000, one beyond what a
    // MAVLink 2 header can carry. The lookup must not reduce that last one to id 0, which exists.
    const uint32_t unknown[] = {3, 9, 10, 255, 9999, 0xFFFFFF, 0x1000000};
    for (uint32_t id : unknown) {
        EXPECT_EQ(mavlink_get_msg_entry(id), nullptr) << id;
    }
}

TEST(MAVLinkDefinitions, EnumsAreTypedConstants)
{
    EXPECT_EQ(MAV_RESULT_ACCEPTED, 0);
    EXPECT_EQ(MAV_RESULT_FAILED, 4);
    EXPECT_EQ(MAV_RESULT_IN_PROGRESS, 5);
    EXPECT_EQ(MAV_CMD_ACCELCAL_VEHICLE_POS, 42429); // merged from the vehicle set into MAV_CMD
    EXPECT_EQ(MAV_CMD_DO_SET_MODE, 176);
    EXPECT_EQ(MAV_SEVERITY_DEBUG, 7);
    const MAV_RESULT r = MAV_RESULT_DENIED;
    // The enum has to stay one byte wide, the size of an 8-bit field on the wire.
    EXPECT_EQ(sizeof(r), 1u);
    EXPECT_EQ(MAVLINK_VERSION, 3);
}

// The ground-station client (tools/hk_mavlink.py) and our MAVLink library
// read each other's frames: every message of the definitions, packed here
// with random values, is read by the client and packed again by it; the
// client's MAVLink 2 frames must equal ours byte for byte (trailing-zero
// cut included), and its MAVLink 1 frames must decode here to the same
// record with the extension fields zero. The two codecs share nothing:
// the client builds its own from the XML.
#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "mavlink/HK_MAVLinkCatalog.hpp"
#include "tests/platform/mavlink/HK_MAVLinkTestIO.hpp"

namespace {

std::string repo_root()
{
    std::string root(HK_TEST_DATA_DIR);
    root.erase(root.rfind("/tests/data"));
    return root;
}

size_t field_bytes(const HK_MAVCatalogField &f)
{
    return size_t(f.element_size) * (f.array_length ? f.array_length : 1);
}

// Random values the client keeps exactly: text without NUL bytes (it reads
// a char field up to the first NUL), finite floats (a float NaN's bits do
// not survive the trip through a Python float), any bits elsewhere.
void fill(const HK_MAVCatalogMessage &m, uint8_t *record, std::mt19937 &rng, bool cut_tail)
{
    memset(record, 0, m.record_size);
    for (uint8_t i = 0; i < m.field_count; i++) {
        const HK_MAVCatalogField &f = m.fields[i];
        if (cut_tail && f.wire_offset >= m.min_len / 2) {
            continue; // zero, so the MAVLink 2 frame is cut
        }
        uint8_t *p = record + f.record_offset;
        const size_t n = f.array_length ? f.array_length : 1;
        for (size_t k = 0; k < n; k++, p += f.element_size) {
            if (f.type == HK_MAV_TYPE_CHAR) {
                *p = uint8_t(1 + rng() % 255);
            } else if (f.type == HK_MAV_TYPE_FLOAT) {
                const float v = float(int32_t(rng() % 2000001) - 1000000) / 64.0f;
                memcpy(p, &v, sizeof v);
            } else if (f.type == HK_MAV_TYPE_DOUBLE) {
                const double v = double(int32_t(rng())) / 1024.0;
                memcpy(p, &v, sizeof v);
            } else {
                for (uint8_t b = 0; b < f.element_size; b++) {
                    p[b] = uint8_t(rng());
                }
            }
        }
    }
}

std::vector<uint8_t> read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

} // namespace

using MAVLinkClientInterop = MAVLinkFixture;

TEST_F(MAVLinkClientInterop, EveryMessageCrossesBothWays)
{
    std::mt19937 rng(20261227);
    std::vector<uint8_t> ours;
    std::vector<std::vector<uint8_t>> records;
    std::vector<const HK_MAVCatalogMessage *> messages;
    for (size_t i = 0; i < hk_mav_catalog_count; i++) {
        const HK_MAVCatalogMessage &m = hk_mav_catalog[i];
        for (bool cut_tail : {false, true}) {
            std::vector<uint8_t> record(m.record_size);
            fill(m, record.data(), rng, cut_tail);
            mavlink_message_t msg{};
            const uint16_t n = m.encode(1, 1, &msg, record.data());
            uint8_t buf[MAVLINK_MAX_PACKET_LEN];
            ASSERT_EQ(mavlink_msg_to_send_buffer(buf, &msg), n);
            ours.insert(ours.end(), buf, buf + n);
            records.push_back(record);
            messages.push_back(&m);
        }
    }
    const std::string dir = ::testing::TempDir();
    const std::string ours_path = dir + "hk_interop_ours.bin";
    const std::string v2_path = dir + "hk_interop_v2.bin";
    const std::string v1_path = dir + "hk_interop_v1.bin";
    {
        std::ofstream out(ours_path, std::ios::binary);
        out.write(reinterpret_cast<const char *>(ours.data()), std::streamsize(ours.size()));
    }
    const std::string cmd = "python3 " + repo_root() + "/tests/tools/mavlink_reencode.py " +
                            ours_path + " " + v2_path + " " + v1_path;
    FILE *p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char line[64] = {};
    const bool got_line = fgets(line, sizeof line, p) != nullptr;
    ASSERT_EQ(pclose(p), 0) << cmd;
    ASSERT_TRUE(got_line);
    EXPECT_EQ(size_t(atoi(line)), records.size()) << "frames the client read";

    // MAVLink 2: the client's frames are ours, byte for byte.
    EXPECT_TRUE(read_file(v2_path) == ours) << "the client packs differently";

    // MAVLink 1: our parser reads every frame the client sent.
    const std::vector<mavlink_message_t> frames = parse(0, read_file(v1_path));
    size_t f = 0;
    for (size_t i = 0; i < records.size(); i++) {
        const HK_MAVCatalogMessage &m = *messages[i];
        if (m.id > 255) {
            continue;
        }
        ASSERT_LT(f, frames.size()) << m.name;
        SCOPED_TRACE(m.name);
        EXPECT_EQ(frames[f].msgid, m.id);
        std::vector<uint8_t> got(m.record_size, 0xA5);
        m.decode(&frames[f], got.data());
        for (uint8_t k = 0; k < m.field_count; k++) {
            const HK_MAVCatalogField &fd = m.fields[k];
            const uint8_t *want = records[i].data() + fd.record_offset;
            std::vector<uint8_t> expected(want, want + field_bytes(fd));
            if (fd.version_byte) {
                expected.assign(1, MAVLINK_VERSION);
            }
            if (fd.extension) {
                expected.assign(field_bytes(fd), 0);
            }
            const std::vector<uint8_t> have(got.begin() + fd.record_offset,
                                            got.begin() + fd.record_offset + long(field_bytes(fd)));
            EXPECT_EQ(have, expected) << fd.name;
        }
        f++;
    }
    EXPECT_EQ(f, frames.size());
}

// The transmitter's MAVlite side in the simulator: a request cut into
// uplink packets (the parameter-read example worked out by hand from the
// message format), the downlink joiner's drops and repeats, and the
// scripted uplink faults.
#include "sim/devices/rc/MavliteStream.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::vector<uint8_t> bytes_of(const std::string &s)
{
    return std::vector<uint8_t>(s.begin(), s.end());
}

// Each packet carries a sequence number in the low byte of the appid and five stream bytes: one in
// the high byte of the appid and four in the data, low byte first. So 0x0C00 with 0x55524314 reads
// as sequence 0, length 12, id 20, "CRU".
TEST(MavliteStream, a_parameter_read_is_the_packets_worked_out_by_hand)
{
    // Stream: length 12, id 20, "CRUISE_SPEED", checksum 0xC1 (the carried
    // sum of sequence numbers 0, 1, 2 and the 14 bytes).
    const std::vector<sim::MavlitePacket> p = sim::mavlite_packets(20, bytes_of("CRUISE_SPEED"));
    ASSERT_EQ(p.size(), 3u);
    const uint16_t appid[3] = {0x0C00, 0x4901, 0x5002};
    const uint32_t data[3] = {0x55524314, 0x535F4553, 0xC1444545};
    for (size_t i = 0; i < 3; i++) {
        EXPECT_EQ(p[i].appid, appid[i]) << i;
        EXPECT_EQ(p[i].data, data[i]) << i;
    }
}

// Covers the empty payload, which still needs one packet for its length, id and checksum, up to 31
// bytes.
TEST(MavliteStream, every_length_joins_back_to_its_message)
{
    for (unsigned len = 0; len <= 31; len++) {
        std::vector<uint8_t> payload;
        for (unsigned i = 0; i < len; i++) {
            // Steps of 37 modulo 256 don't repeat within 31 bytes, so swapped or doubled bytes
            // would show.
            payload.push_back(uint8_t(0x7D + i * 37));
        }
        sim::MavliteJoiner joiner(false);
        const std::vector<sim::MavlitePacket> packets = sim::mavlite_packets(77, payload);
        // Length, id, payload and checksum in 5-byte packets.
        EXPECT_EQ(packets.size(), (len + 3 + 4) / 5) << len;
        for (const sim::MavlitePacket &p : packets) {
            joiner.take(1, p.appid, p.data);
        }
        // Stops here on failure, since the next lines read the first message.
        ASSERT_EQ(joiner.messages().size(), 1u) << len;
        EXPECT_EQ(joiner.messages()[0].msgid, 77u);
        EXPECT_EQ(joiner.messages()[0].payload, payload) << len;
    }
}

TEST(MavliteStream, the_joiner_drops_broken_messages_and_skips_repeats_when_asked)
{
    const std::vector<sim::MavlitePacket> good = sim::mavlite_packets(22, bytes_of("CRUISE_SPEED"));
    struct Case {
        const char *what;
        std::vector<sim::MavlitePacket> packets;
        bool skip_repeats;
        size_t messages;
    };
    std::vector<sim::MavlitePacket> gap = good;
    // Leaves sequence numbers 0 and 2.
    gap.erase(gap.begin() + 1);
    std::vector<sim::MavlitePacket> twice;
    for (const sim::MavlitePacket &p : good) {
        twice.push_back(p);
        twice.push_back(p);
    }
    std::vector<sim::MavlitePacket> restarted = {good[0]};
    restarted.insert(restarted.end(), good.begin(), good.end());
    // With repeats not skipped, the second copy of packet 0 is merely a new start, but the second
    // copy of packet 1 comes where 2 is due and ends the message. The optional arguments of
    // mavlite_packets() force the length byte (-1 keeps the real one) and spoil the checksum.
    const Case cases[] = {
        {"whole", good, false, 1},
        {"a sequence gap", gap, false, 0},
        {"a bad checksum", sim::mavlite_packets(22, bytes_of("CRUISE_SPEED"), -1, true), false, 0},
        {"a length of 40", sim::mavlite_packets(22, bytes_of("CRUISE_SPEED"), 40), false, 0},
        {"each packet twice, repeats skipped", twice, true, 1},
        {"each packet twice, taken as a gap", twice, false, 0},
        {"a new start abandons the first", restarted, false, 1},
    };
    for (const Case &c : cases) {
        sim::MavliteJoiner joiner(c.skip_repeats);
        for (const sim::MavlitePacket &p : c.packets) {
            joiner.take(1, p.appid, p.data);
        }
        EXPECT_EQ(joiner.messages().size(), c.messages) << c.what;
    }
}

TEST(MavliteStream, scripted_uplink_faults_change_the_packets_sent)
{
    using Fault = sim::RcScript::Step::UplinkFault;
    sim::RcScript::Step step;
    step.at_s = 2.5;
    step.msgid = 20;
    step.payload = bytes_of("CRUISE_SPEED");
    struct Case {
        Fault fault;
        std::vector<uint16_t> appids; // the packets sent, by application id
        int bad_crc_at;               // -1: none
        int lost_byte_at;
        uint32_t last_data;
    };
    // CRC and LOST_BYTE just mark the first packet and leave its contents alone, while the other
    // faults change the packets themselves. GAP keeps the checksum of the full message. LENGTH
    // recomputes it for the false length, so a receiver can't find that fault by the checksum.
    const Case cases[] = {
        {Fault::NONE, {0x0C00, 0x4901, 0x5002}, -1, -1, 0xC1444545},
        {Fault::CRC, {0x0C00, 0x4901, 0x5002}, 0, -1, 0xC1444545},
        {Fault::LOST_BYTE, {0x0C00, 0x4901, 0x5002}, -1, 0, 0xC1444545},
        {Fault::REPEAT, {0x0C00, 0x4901, 0x4901, 0x5002}, -1, -1, 0xC1444545},
        {Fault::GAP, {0x0C00, 0x5002}, -1, -1, 0xC1444545},
        {Fault::SUM, {0x0C00, 0x4901, 0x5002}, -1, -1, 0xC0444545},
        // Length 40: the checksum changes by 40 - 12 = 28 (0xC1 + 0x1C).
        {Fault::LENGTH, {0x2800, 0x4901, 0x5002}, -1, -1, 0xDD444545},
    };
    for (const Case &c : cases) {
        step.uplink_fault = c.fault;
        // Set for every case, yet only LENGTH may use it: the others must still start with 0x0C00,
        // length 12.
        step.fault_length = 40;
        const std::vector<sim::MavliteUplink> u = sim::mavlite_uplink(step);
        ASSERT_EQ(u.size(), c.appids.size()) << int(c.fault);
        for (size_t i = 0; i < u.size(); i++) {
            EXPECT_EQ(u[i].appid, c.appids[i]) << int(c.fault) << " " << i;
            // All packets of one message carry the step's own time, 2.5 s, the repeated one
            // included.
            EXPECT_EQ(u[i].at_us, 2500000u);
            // The index is cast to int so that -1 matches no packet, and the flag must then be
            // false throughout.
            EXPECT_EQ(u[i].bad_crc, int(i) == c.bad_crc_at) << int(c.fault) << " " << i;
            EXPECT_EQ(u[i].lose_byte, int(i) == c.lost_byte_at) << int(c.fault) << " " << i;
        }
        EXPECT_EQ(u.back().data, c.last_data) << int(c.fault);
    }
}

} // namespace

// Packet signing of the links: loading the stored record, SETUP_SIGNING,
// the time stamp kept moving forward (boot, clock, reboot), and which
// frames a signing link takes. Signatures are checked and made here with
// the simulator's own SHA-256 (FIPS 180-4, tested against the standard's
// examples) and a bit-wise CRC, apart from the runtime's code.

#include "sim/devices/Sha256.hpp"
#include "storage/StorageManager.hpp"
#include "tests/gcs/GcsFixture.hpp"
#include "tests/platform/mavlink/HK_MAVLinkReferenceCRC.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using gcs_test::CapturePort;
using gcs_test::LinkFixture;

// Where the key store starts in the whole store (its row of the layout).
constexpr uint16_t KEYS_OFFSET = 8064;
// Added to the stored stamp when a link loads it. Stamps are saved only now and then, so the jump
// carries a restarted link past frames signed since the last save.
constexpr uint64_t BOOT_ADVANCE = 6000000; // 60 s in 10 us units

// Wrapping the array in a struct lets keys be returned by value and makes `= {}` give the all-zero
// key.
struct Key {
    uint8_t b[32];
};

// Bytes step by 7 modulo 256, so make_key(0x40) starts 0x40, 0x47, 0x4E. Keys made from different
// first values differ in every byte.
Key make_key(uint8_t first)
{
    Key k;
    for (uint8_t i = 0; i < 32; i++) {
        k.b[i] = uint8_t(first + 7 * i);
    }
    return k;
}

// A frame as found on the wire.
struct WireFrame {
    // The whole frame from its start byte on, including the CRC and, when present, the signature
    // block. Offsets used by the tests count from here.
    std::vector<uint8_t> bytes;
    bool is_signed;
    uint8_t magic;
    uint32_t msgid;
};

// Splits captured bytes into frames by their length fields.
std::vector<WireFrame> split_frames(const std::string &s)
{
    std::vector<WireFrame> out;
    size_t i = 0;
    while (i < s.size()) {
        const uint8_t stx = uint8_t(s[i]);
        // A byte that cannot start a frame is skipped singly, so the splitter finds the next start
        // byte by itself. The CRC is not checked here.
        if ((stx != 0xFD && stx != 0xFE) || i + 1 >= s.size()) {
            i++;
            continue;
        }
        const size_t len = uint8_t(s[i + 1]);
        const bool v2 = stx == 0xFD;
        // Bit 0 of the third byte marks a signed MAVLink 2 frame. If the string ends just before
        // that byte, std::string yields a null character at its end position, and the length check
        // below then stops the loop.
        const bool sig = v2 && (uint8_t(s[i + 2]) & 1) != 0;
        // MAVLink 2 adds a 10-byte header and a 2-byte CRC, MAVLink 1 a 6-byte header and the same
        // CRC. A signature adds 1 link id, 6 stamp and 6 signature bytes: a signed 9-byte payload
        // gives 12 + 9 + 13 = 34.
        const size_t total = (v2 ? 12 : 8) + len + (sig ? 13 : 0);
        // A frame cut off at the end of the capture is dropped, not returned in part.
        if (i + total > s.size()) {
            break;
        }
        WireFrame f;
        f.bytes.assign(s.begin() + long(i), s.begin() + long(i + total));
        f.is_signed = sig;
        f.magic = stx;
        // MAVLink 2 keeps a 24-bit id in bytes 7 to 9, low byte first. MAVLink 1 has a single id
        // byte at offset 5.
        f.msgid = v2 ? uint32_t(f.bytes[7]) | uint32_t(f.bytes[8]) << 8 | uint32_t(f.bytes[9]) << 16
                     : f.bytes[5];
        out.push_back(f);
        i += total;
    }
    return out;
}

// The first 6 bytes of SHA-256(key, frame up to the signature, link id, stamp).
std::vector<uint8_t> reference_signature(const Key &key, const std::vector<uint8_t> &frame_to_stamp)
{
    // The hash depends on the order: the key comes first, then the frame from its start byte
    // through the stamp. The caller must already have appended link id and stamp.
    std::vector<uint8_t> in(key.b, key.b + 32);
    in.insert(in.end(), frame_to_stamp.begin(), frame_to_stamp.end());
    uint8_t d[32];
    sim::sha256(in.data(), in.size(), d);
    return std::vector<uint8_t>(d, d + 6);
}

// The last 12 bytes of a signed frame are 6 of stamp, low byte first, and 6 of signature. On an
// unsigned frame this would read payload or header bytes, so check is_signed first.
uint64_t frame_stamp(const WireFrame &f)
{
    const size_t at = f.bytes.size() - 12;
    uint64_t t = 0;
    for (int i = 0; i < 6; i++) {
        t |= uint64_t(f.bytes[at + size_t(i)]) << (8 * i);
    }
    return t;
}

// A MAVLink 2 frame of msgid from 255/190, signed with key, link id and
// stamp when sign is set; CRC and signature computed here.
std::vector<uint8_t> build_frame(uint32_t msgid, const uint8_t *payload, bool sign, const Key &key,
                                 uint8_t link_id, uint64_t stamp, uint8_t seq = 0)
{
    // Supplies the payload length and the CRC seed byte. The result is used unchecked, so msgid
    // must be one the message table knows.
    const mavlink_msg_entry_t *e = mavlink_get_msg_entry(msgid);
    // The payload goes out at full length, without trimming trailing zeros, so the caller's buffer
    // must hold max_msg_len bytes.
    const uint8_t len = e->max_msg_len;
    const uint8_t header[10] = {0xFD,
                                len,
                                uint8_t(sign ? 1 : 0),
                                0,
                                seq,
                                255,
                                190,
                                uint8_t(msgid),
                                uint8_t(msgid >> 8),
                                uint8_t(msgid >> 16)};
    // Allocates room for the longest result, then shrinks to header and payload. The capacity
    // stays, and the push_back calls below append the CRC and signature.
    std::vector<uint8_t> f(sizeof(header) + len + 2 + 13);
    memcpy(f.data(), header, sizeof(header));
    memcpy(f.data() + sizeof(header), payload, len);
    f.resize(sizeof(header) + len);
    // The CRC leaves out the start byte and takes in the message's extra byte last. The signed
    // flag is in the header, so it is covered too.
    uint16_t crc = reference_crc16(f.data() + 1, f.size() - 1);
    crc = reference_crc16(&e->crc_extra, 1, crc);
    f.push_back(uint8_t(crc));
    f.push_back(uint8_t(crc >> 8));
    // Link id and stamp must be in place before the signature is computed, since it covers them
    // and the CRC.
    if (sign) {
        f.push_back(link_id);
        for (int i = 0; i < 6; i++) {
            f.push_back(uint8_t(stamp >> (8 * i)));
        }
        const std::vector<uint8_t> s = reference_signature(key, f);
        f.insert(f.end(), s.begin(), s.end());
    }
    return f;
}

// Runs three links over captured ports: 0 the console, 1 a MAVLink 2 port, 2 a MAVLink 1 port. The
// links keep their key record in a fake storage whose raw bytes the tests read and write directly.
class SigningTest : public LinkFixture {
protected:
    void add_groups() override { StorageManager::set_store(&hal_test::drivers().storage, nullptr); }
    void SetUp() override
    {
        LinkFixture::SetUp();
        // Serial 1 a MAVLink 2 port (channel 1), serial 2 a MAVLink 1 port.
        HK_HAL::get_HAL_mutable().serial_array[1] = &port1;
        HK_HAL::get_HAL_mutable().serial_array[2] = &port2;
        // Has to be set before setup_uarts(), which opens the links according to each port's
        // protocol.
        sm.state(2).protocol.set(HK_SerialManager::SerialProtocol_MAVLink);
        front->setup_uarts();
        ASSERT_EQ(front->num_gcs(), 3);
        port1.bytes.clear();
        port2.bytes.clear();
        // These are static members shared by the links, so they outlive a test. Stamps remembered
        // from an earlier test could otherwise make this test's frames look like repeats.
        gcs_test::TestLink::signing_streams = {};
        gcs_test::TestLink::last_signing_save_ms = 0;
    }
    // A restart without any save on the way down: new front end and links
    // over the same store.
    void restart()
    {
        // Destroys the old front end before the new one is built. A single reset(new ...) would
        // construct the second while the first still existed.
        front.reset();
        front.reset(new gcs_test::TestGCS());
        front->init();
        front->setup_console();
        front->setup_uarts();
        ASSERT_EQ(front->num_gcs(), 3);
        // Drops start-up output, so the first captured frame after a restart is one the test sent
        // itself.
        for (uint8_t i = 0; i < 3; i++) {
            port_n(i).bytes.clear();
        }
    }
    void TearDown() override
    {
        // The links go down while the storage is still attached; only then is the store taken
        // away.
        LinkFixture::TearDown();
        StorageManager::set_store(nullptr, nullptr);
    }

    // Writes a record straight into the storage bytes: magic at 0, four zero bytes, stamp at 8 and
    // key at 16, 48 bytes in all, numbers low byte first.
    void write_record(uint32_t magic, uint64_t stamp, const Key &key)
    {
        std::vector<uint8_t> &b = hal_test::drivers().storage.bytes;
        for (int i = 0; i < 4; i++) {
            b[KEYS_OFFSET + i] = uint8_t(magic >> (8 * i));
            b[KEYS_OFFSET + 4 + i] = 0;
        }
        for (int i = 0; i < 8; i++) {
            b[KEYS_OFFSET + 8 + i] = uint8_t(stamp >> (8 * i));
        }
        memcpy(&b[KEYS_OFFSET + 16], key.b, 32);
    }
    // Reads the storage bytes themselves, so a test sees what really reached the store and not
    // what a link holds in memory.
    uint64_t stored_stamp() const
    {
        const std::vector<uint8_t> &b = hal_test::drivers().storage.bytes;
        uint64_t t = 0;
        for (int i = 0; i < 8; i++) {
            t |= uint64_t(b[KEYS_OFFSET + 8 + i]) << (8 * i);
        }
        return t;
    }
    // Null when the channel does not sign. Links and channels share the same numbers here.
    const mavlink_signing_t *signing_of(uint8_t chan) const
    {
        return mavlink_get_channel_status(mavlink_channel_t(chan))->signing;
    }
    GCS_MAVLINK &link_n(uint8_t i) { return *front->links[i]; }
    CapturePort &port_n(uint8_t i) { return i == 0 ? port : (i == 1 ? port1 : port2); }

    // Delivers raw bytes to link i and lets it read them.
    void deliver(uint8_t i, const std::vector<uint8_t> &bytes)
    {
        // The link handles the bytes within this call, so its answers can be looked for in
        // port_n(i).bytes right afterwards. Nothing is cleared here; tests that count answers
        // empty the capture first.
        CapturePort &p = port_n(i);
        p.rx.insert(p.rx.end(), bytes.begin(), bytes.end());
        link_n(i).update_receive(100000);
    }
    std::vector<uint8_t> setup_signing(const Key &key, uint64_t stamp, uint8_t target = 1)
    {
        mavlink_setup_signing_t m = {};
        m.initial_timestamp = stamp;
        m.target_system = target;
        m.target_component = 1;
        memcpy(m.secret_key, key.b, 32);
        uint8_t payload[MAVLINK_MSG_ID_SETUP_SIGNING_LEN];
        mavlink_msg_setup_signing_pack_payload(payload, &m);
        // The frame itself goes out unsigned, so build_frame ignores the key, link id and stamp
        // arguments. The new key and stamp travel in the payload. A link that already demands
        // signatures will not take it.
        return build_frame(MAVLINK_MSG_ID_SETUP_SIGNING, payload, false, key, 0, 0);
    }
    // Builds a command whose handling shows as a COMMAND_ACK, which is how the tests tell a taken
    // frame from a dropped one. Without sign the key, link id and stamp have no effect.
    std::vector<uint8_t> command_long(bool sign, const Key &key, uint8_t link_id, uint64_t stamp,
                                      uint16_t command = 520, float p1 = 1.0f)
    {
        mavlink_command_long_t c = {};
        c.command = command; // REQUEST_AUTOPILOT_CAPABILITIES by default
        c.target_system = 1;
        c.target_component = 1;
        c.param1 = p1;
        uint8_t payload[MAVLINK_MSG_ID_COMMAND_LONG_LEN];
        mavlink_msg_command_long_pack_payload(payload, &c);
        return build_frame(MAVLINK_MSG_ID_COMMAND_LONG, payload, sign, key, link_id, stamp);
    }
    size_t count_sent(uint8_t i, uint32_t msgid)
    {
        size_t n = 0;
        for (const WireFrame &f : split_frames(port_n(i).bytes)) {
            n += f.msgid == msgid ? 1U : 0U;
        }
        return n;
    }
    // Turns signing on from channel 1 with key and stamp 0x0000_1000_0000.
    void sign_all(const Key &key, uint64_t stamp = 0x100000000ull)
    {
        // Works only while channel 1 is not yet signing, since the request is unsigned.
        deliver(1, setup_signing(key, stamp));
        // A failed ASSERT leaves only this helper; the calling test carries on.
        ASSERT_NE(signing_of(1), nullptr);
    }

    CapturePort port1, port2;
};

TEST_F(SigningTest, StoredRecordDecidesWhetherALinkSigns)
{
    const Key key = make_key(9);
    const Key zero = {};
    struct Case {
        const char *what;
        bool present;
        uint32_t magic;
        uint64_t stamp;
        bool zero_key;
        bool signs;
    };
    const Case cases[] = {
        {"no record", false, 0, 0, false, false},
        {"wrong magic", true, 0x3852fcd0, 1000, false, false},
        {"zero key, stamp 0", true, 0x3852fcd1, 0, true, false},
        {"zero key, any stamp", true, 0x3852fcd1, 123456789, true, false},
        {"good record", true, 0x3852fcd1, 5000000000ull, false, true},
    };
    for (const Case &c : cases) {
        // Clears more than the 48 bytes of a record, so nothing of the previous row's record is
        // left for this one.
        std::fill(hal_test::drivers().storage.bytes.begin() + KEYS_OFFSET,
                  hal_test::drivers().storage.bytes.begin() + KEYS_OFFSET + 64, 0);
        if (c.present) {
            write_record(c.magic, c.stamp, c.zero_key ? zero : key);
        }
        link_n(1).load_signing_key();
        EXPECT_EQ(link_n(1).signing_enabled(), c.signs) << c.what;
        // 25 is the unsigned overhead of 12 plus the 13-byte signature block.
        EXPECT_EQ(link_n(1).packet_overhead(), c.signs ? 25 : 12) << c.what;
        if (c.signs) {
            ASSERT_NE(signing_of(1), nullptr);
            EXPECT_EQ(signing_of(1)->link_id, 1);
            // For the good record this is 5000000000 + 6000000 = 5006000000: the link starts a
            // boot advance above what was stored.
            EXPECT_EQ(signing_of(1)->timestamp, c.stamp + BOOT_ADVANCE);
            EXPECT_EQ(memcmp(signing_of(1)->secret_key, key.b, 32), 0);
        }
    }
}

TEST_F(SigningTest, SetupSigningSignsEveryMavlink2PortAndVerifies)
{
    const Key key = make_key(0x40);
    // One request on channel 1 is enough: the loop below expects the console to sign as well.
    sign_all(key);
    for (uint8_t i = 0; i < 3; i++) {
        port_n(i).bytes.clear();
        (void)mavlink_msg_heartbeat_send(mavlink_channel_t(i), 10, 3, 65, 0, 4);
        (void)mavlink_msg_heartbeat_send(mavlink_channel_t(i), 10, 3, 65, 0, 4);
        const std::vector<WireFrame> frames = split_frames(port_n(i).bytes);
        ASSERT_EQ(frames.size(), 2U) << i;
        if (i == 2) {
            // The MAVLink 1 port carries no signature.
            EXPECT_EQ(frames[0].magic, 0xFE);
            EXPECT_FALSE(frames[0].is_signed);
            continue;
        }
        uint64_t last = 0;
        for (const WireFrame &f : frames) {
            ASSERT_TRUE(f.is_signed) << i;
            // Everything before the last 6 bytes goes into the hash, including link id and stamp,
            // so the reference is computed from the captured frame itself.
            const std::vector<uint8_t> upto(f.bytes.begin(), f.bytes.end() - 6);
            const std::vector<uint8_t> sig(f.bytes.end() - 6, f.bytes.end());
            EXPECT_EQ(sig, reference_signature(key, upto)) << i;
            // The link id is the first byte of the 13-byte block at the end.
            EXPECT_EQ(f.bytes[f.bytes.size() - 13], i) << "link id is the channel";
            EXPECT_GT(frame_stamp(f), last) << "stamps never repeat";
            EXPECT_GE(frame_stamp(f), 0x100000000ull + BOOT_ADVANCE);
            last = frame_stamp(f);
        }
    }
}

TEST_F(SigningTest, SigningLinkTakesOnlyGoodSignaturesAndItsExceptions)
{
    const Key key = make_key(0x40);
    const Key wrong = make_key(0x41);
    sign_all(key);
    // Stamps of the frames below are chosen relative to the link's own, so each row can be ahead
    // of it or behind it by a known time.
    const uint64_t now = signing_of(1)->timestamp;
    const std::vector<uint8_t> good = command_long(true, key, 7, now + 10);
    // Its stamp is newer than that of the good frame, so being a repeat cannot be the reason it is
    // dropped; the changed bit in the last signature byte is.
    std::vector<uint8_t> flipped = command_long(true, key, 7, now + 20);
    flipped.back() ^= 0x01;
    struct Case {
        const char *what;
        uint8_t link;
        std::vector<uint8_t> frame;
        size_t acks; // COMMAND_ACKs on that link afterwards
    };
    // The rows build on each other. The good frame must be taken once before its repeats are
    // refused, and the console refuses it too because the record of streams is shared by the
    // links. Link ids 8 and 9 open new streams: 12000000 units of 10 us are 120 s behind, 300000
    // are 3 s.
    const std::vector<Case> cases = {
        {"unsigned on channel 1", 1, command_long(false, key, 0, 0), 0},
        {"unsigned on the console", 0, command_long(false, key, 0, 0), 1},
        {"signed on channel 1", 1, good, 1},
        {"the same frame again", 1, good, 0},
        {"the same frame on the console", 0, good, 0},
        {"a flipped signature bit", 1, flipped, 0},
        {"another key", 1, command_long(true, wrong, 7, now + 30), 0},
        {"new stream two minutes behind", 1, command_long(true, key, 8, now - 12000000), 0},
        {"new stream a few seconds behind", 1, command_long(true, key, 9, now - 300000), 1},
    };
    for (const Case &c : cases) {
        port_n(c.link).bytes.clear();
        deliver(c.link, c.frame);
        EXPECT_EQ(count_sent(c.link, MAVLINK_MSG_ID_COMMAND_ACK), c.acks) << c.what;
    }

    // A radio's own unsigned report still slows the streams down.
    mavlink_radio_status_t r = {};
    r.txbuf = 40;
    uint8_t payload[MAVLINK_MSG_ID_RADIO_STATUS_LEN];
    mavlink_msg_radio_status_pack_payload(payload, &r);
    // Checked beforehand so that the 20 ms below can only come from the radio's report.
    EXPECT_EQ(link_n(1).stream_slowdown_ms(), 0);
    deliver(1, build_frame(MAVLINK_MSG_ID_RADIO_STATUS, payload, false, key, 0, 0));
    EXPECT_EQ(link_n(1).stream_slowdown_ms(), 20); // txbuf below 50 %: +20 ms
}

TEST_F(SigningTest, SetupSigningIsRefusedArmedAndIgnoredForAnotherSystem)
{
    const Key key = make_key(0x40);
    // While armed neither the link nor the store may change, which the two checks after the
    // request confirm.
    hal.util->set_soft_armed(true);
    deliver(1, setup_signing(key, 77));
    EXPECT_EQ(signing_of(1), nullptr);
    EXPECT_EQ(stored_stamp(), 0U);
    // The refusal is queued as text, so it has to be sent out before the port is searched for it.
    front->service_statustext();
    bool seen = false;
    for (const WireFrame &f : split_frames(port1.bytes)) {
        if (f.msgid == MAVLINK_MSG_ID_STATUSTEXT) {
            // In a MAVLink 2 frame the payload starts at byte 10 with the severity, and the text
            // follows. The text may lack a terminating null, so strnlen is bounded by the payload
            // length less the severity byte.
            const std::string text(
                reinterpret_cast<const char *>(&f.bytes[11]),
                strnlen(reinterpret_cast<const char *>(&f.bytes[11]), f.bytes[1] - 1));
            EXPECT_EQ(text, "ERROR: Won't setup signing when armed");
            EXPECT_EQ(f.bytes[10], MAV_SEVERITY_WARNING);
            seen = true;
        }
    }
    EXPECT_TRUE(seen);
    EXPECT_EQ(count_sent(0, MAVLINK_MSG_ID_STATUSTEXT), 0U) << "only the asking link";

    hal.util->set_soft_armed(false);
    // The request for system 7 comes before the broadcast because its check needs a link that is
    // still not signing.
    deliver(1, setup_signing(key, 77, 7));
    EXPECT_EQ(signing_of(1), nullptr) << "addressed to system 7";
    deliver(1, setup_signing(key, 77, 0));
    EXPECT_NE(signing_of(1), nullptr) << "broadcast";
}

TEST_F(SigningTest, ZeroKeyTurnsSigningOffWhateverTheStamp)
{
    const Key zero = {};
    // The second round also shows that signing can be set up again after a zero key has turned it
    // off.
    for (uint64_t stamp : {uint64_t(0), uint64_t(987654321)}) {
        sign_all(make_key(0x40));
        // Channel 1 now takes signed frames only; the console takes any.
        deliver(0, setup_signing(zero, stamp));
        for (uint8_t i = 0; i < 3; i++) {
            EXPECT_FALSE(link_n(i).signing_enabled()) << stamp << " link " << int(i);
            EXPECT_EQ(signing_of(i), nullptr);
        }
    }
}

TEST_F(SigningTest, SetupSigningStoresTheStampAsGivenEvenWhenLower)
{
    // Starts from a high stamp, so storing 1000 below is a real step down and not a value that
    // would have won anyway.
    sign_all(make_key(0x40), 900000000000ull);
    EXPECT_EQ(stored_stamp(), 900000000000ull);
    hal_test::set_time_us(10000000); // within the save interval of boot
    deliver(0, setup_signing(make_key(0x40), 1000));
    EXPECT_EQ(stored_stamp(), 1000U);
    EXPECT_EQ(signing_of(0)->timestamp, 1000 + BOOT_ADVANCE);
    // The links sign above the record: the next save, due at once, stores
    // their stamp so a restart cannot fall below frames already sent.
    GCS_MAVLINK::save_signing_timestamp(false);
    // 1000 + 6000000 = 6001000, the stamp the links really sign from. The save is not forced, yet
    // it happens although only 10 s have passed on the clock.
    EXPECT_EQ(stored_stamp(), 1000 + BOOT_ADVANCE);
}

TEST_F(SigningTest, ClockRaisesTheStampAndSavesIt)
{
    sign_all(make_key(0x40), 1000);
    // 2024-01-01 00:00:00 UTC is 1704067200 Unix seconds; 2015-01-01 is
    // 1420070400: 283996800 s, in 10 us units.
    constexpr uint64_t EXPECTED = 283996800ull * 100000ull;
    EXPECT_EQ(EXPECTED, 28399680000000ull);
    // Takes Unix time in microseconds; the stamp counts 10 us units from 2015, hence the factor
    // 100000 per second above.
    GCS_MAVLINK::update_signing_timestamp(1704067200ull * 1000000ull);
    // Link 2 is left out because a MAVLink 1 port has no signing state to look at.
    for (uint8_t i = 0; i < 2; i++) {
        EXPECT_EQ(signing_of(i)->timestamp, EXPECTED) << int(i);
    }
    // No save is asked for here, so raising the stamp must have written it to the store by itself.
    EXPECT_EQ(stored_stamp(), EXPECTED);
    // An older time never lowers it.
    GCS_MAVLINK::update_signing_timestamp(1704067100ull * 1000000ull);
    EXPECT_EQ(signing_of(0)->timestamp, EXPECTED);
}

TEST_F(SigningTest, StampIsSavedEveryThirtySecondsAndOnReboot)
{
    sign_all(make_key(0x40), 1000);
    hal_test::set_time_us(40000000);
    // Forces a save, which fixes the start of the 30 s interval at 40 s on the clock.
    GCS_MAVLINK::save_signing_timestamp(true);
    const uint64_t saved = stored_stamp();
    EXPECT_EQ(saved, 1000 + BOOT_ADVANCE);
    (void)mavlink_msg_heartbeat_send(MAVLINK_COMM_1, 10, 3, 65, 0, 4);
    hal_test::set_time_us(69000000); // 29 s later: not yet
    GCS_MAVLINK::save_signing_timestamp(false);
    EXPECT_EQ(stored_stamp(), saved);
    hal_test::set_time_us(70000000); // 30 s later
    GCS_MAVLINK::save_signing_timestamp(false);
    // Channel 1 signed one frame and stands at 6001001 while the console is still at 6001000. The
    // higher of the two has to be stored.
    EXPECT_EQ(stored_stamp(), saved + 1) << "one frame signed since";

    (void)mavlink_msg_heartbeat_send(MAVLINK_COMM_1, 10, 3, 65, 0, 4);
    port1.bytes.clear();
    // A stamp slightly ahead of the link's own keeps this signed request from being taken for an
    // old one. Command 246 with parameter 1 asks for the reboot.
    deliver(1, command_long(true, make_key(0x40), 3, signing_of(1)->timestamp + 5, 246, 1.0f));
    const WireFrame *ack = nullptr;
    // Kept in a named vector because ack points into it and is read after the loop.
    const std::vector<WireFrame> frames = split_frames(port1.bytes);
    for (const WireFrame &f : frames) {
        if (f.msgid == MAVLINK_MSG_ID_COMMAND_ACK && ack == nullptr) {
            ack = &f;
        }
    }
    ASSERT_NE(ack, nullptr);
    // The answer goes out before the reboot, which saves the stamp after it.
    EXPECT_EQ(stored_stamp(), frame_stamp(*ack) + 1) << "reboot saves at once";
}

TEST_F(SigningTest, RestartSignsAboveEveryStampSentBefore)
{
    // The record holds 700000000000 as given. The restart adds 6000000, so the first boot signs
    // from 700006000000.
    sign_all(make_key(0x40), 700000000000ull);
    restart();
    const uint64_t boot1 = 700000000000ull + BOOT_ADVANCE;
    EXPECT_EQ(stored_stamp(), boot1) << "the boot's start is saved at once";
    for (uint8_t i = 0; i < 2; i++) {
        ASSERT_NE(signing_of(i), nullptr) << int(i);
        EXPECT_EQ(signing_of(i)->timestamp, boot1) << "every link starts alike";
    }
    EXPECT_EQ(signing_of(2), nullptr) << "MAVLink 1 port";
    // Frames go out, then the board dies within the save interval.
    for (int n = 0; n < 50; n++) {
        (void)mavlink_msg_heartbeat_send(MAVLINK_COMM_1, 10, 3, 65, 0, 4);
    }
    // The fifty frames carry boot1 to boot1 + 49, none of which has been saved when the second
    // restart comes.
    const uint64_t last_sent = frame_stamp(split_frames(port1.bytes).back());
    restart();
    (void)mavlink_msg_heartbeat_send(MAVLINK_COMM_1, 10, 3, 65, 0, 4);
    // The second boot loads 700006000000 and starts at 700012000000, well above the last frame's
    // 700006000049. The restart emptied the capture, so front() is the new boot's frame.
    EXPECT_GT(frame_stamp(split_frames(port1.bytes).front()), last_sent);
}

} // namespace

// The Lanbao, GY-US42v2, TeraRanger, US-D1 and LeddarVu8 serial parsers.
// Checksums are worked out here bitwise from their definitions (Modbus
// CRC-16: reflected 0xA001 from 0xFFFF; CRC-8: 0x07 from 0), not with the
// firmware's tables.

#include "tests/sensors/rangefinder/RangeFinderFixture.hpp"

#include "sensors/rangefinder/HK_RangeFinder_USD1_Serial.hpp"

using namespace rangefinder_test;

namespace {

// Builds the byte frames of five serial rangefinders, checksums included, and checks what each
// driver makes of them. Most tests pass a table to run_cases, which creates the driver anew for
// each row, feeds the bytes and compares state(0). Tests that depend on history, such as
// resynchronising, a remembered protocol version or request timing, create one driver and step it
// themselves. Feeding includes an update, so the state can be read straight afterwards.
uint16_t modbus_crc(const std::vector<uint8_t> &b)
{
    uint16_t crc = 0xFFFF;
    for (uint8_t x : b) {
        crc ^= x;
        for (int i = 0; i < 8; i++) {
            crc = (crc & 1) != 0 ? uint16_t((crc >> 1) ^ 0xA001) : uint16_t(crc >> 1);
        }
    }
    return crc;
}

uint8_t crc8_07(const std::vector<uint8_t> &b)
{
    uint8_t crc = 0;
    for (uint8_t x : b) {
        crc ^= x;
        for (int i = 0; i < 8; i++) {
            // The shift is done in int, so the cast is what drops the ninth bit. For the single
            // byte 0x01, seven shifts give 0x80; the eighth finds the top bit set and leaves 0x07.
            crc = (crc & 0x80) != 0 ? uint8_t((crc << 1) ^ 0x07) : uint8_t(crc << 1);
        }
    }
    return crc;
}

std::vector<uint8_t> with_modbus_crc(std::vector<uint8_t> f)
{
    // Taken before anything is appended, so the CRC covers only the bytes passed in. It goes out
    // low byte first, unlike the big-endian distances in the frames that use it.
    const uint16_t crc = modbus_crc(f);
    f.push_back(uint8_t(crc & 0xFF));
    f.push_back(uint8_t(crc >> 8));
    return f;
}

std::vector<uint8_t> lanbao(uint16_t mm)
{
    // 2500 mm is 0x09C4 and is sent as 0x09, 0xC4. With the CRC the frame is six bytes long.
    return with_modbus_crc({0xA5, 0x5A, uint8_t(mm >> 8), uint8_t(mm & 0xFF)});
}

std::vector<uint8_t> gyus42(uint16_t cm)
{
    std::vector<uint8_t> f = {'Z', 0x45, 0x15, 0x02, uint8_t(cm >> 8), uint8_t(cm & 0xFF)};
    unsigned sum = 0;
    // The sum includes the header bytes. For 123 cm it is 0x5A + 0x45 + 0x15 + 0x02 + 0x00 + 0x7B
    // = 0x131, so 0x31 is sent.
    for (uint8_t b : f) {
        sum += b;
    }
    f.push_back(uint8_t(sum & 0xFF));
    return f;
}

std::vector<uint8_t> teraranger(uint16_t mm, uint8_t status = 0)
{
    std::vector<uint8_t> f = {'T', uint8_t(mm >> 8), uint8_t(mm & 0xFF), status};
    // The status byte must already be in the frame, because the CRC covers it too.
    f.push_back(crc8_07(f));
    return f;
}

std::vector<uint8_t> usd1_v1(uint16_t cm)
{
    std::vector<uint8_t> f = {0xFE, 0x02, uint8_t(cm & 0xFF), uint8_t(cm >> 8), 0x00};
    // The leading 0xFE is left out of the sum. 345 cm is 0x0159, sent low byte first, and gives
    // 0x02 + 0x59 + 0x01 + 0x00 = 0x5C.
    f.push_back(uint8_t(f[1] + f[2] + f[3] + f[4]));
    return f;
}

// Version 0: 'H', low 7 bits, high 7 bits of the count of 2.5 cm.
std::vector<uint8_t> usd1_v0(uint16_t count)
{
    // Seven bits per byte keep bit 7 clear in both data bytes: a count of 300 is sent as 0x2C,
    // 0x02.
    return {'H', uint8_t(count & 0x7F), uint8_t((count >> 7) & 0x7F)};
}

std::vector<uint8_t> vu8_reply(uint8_t addr, const std::vector<uint16_t> &cm)
{
    // The third byte is the Modbus byte count, 16, so callers must pass exactly eight distances;
    // nothing here checks that.
    std::vector<uint8_t> f = {addr, 0x04, 0x10};
    for (uint16_t d : cm) {
        f.push_back(uint8_t(d >> 8));
        f.push_back(uint8_t(d & 0xFF));
    }
    return with_modbus_crc(f);
}

struct Case {
    const char *what;
    std::vector<uint8_t> bytes;
    // When false, expected_m is ignored and only the status is compared.
    bool reading;
    float expected_m;
    RangeFinder::Status status;
};

} // namespace

class SerialCases : public RangeFinderFixture {
protected:
    void run_cases(int8_t type, const std::vector<Case> &cases)
    {
        for (const Case &c : cases) {
            // Starting over for each row drops half-parsed bytes, old readings and any detected
            // version. If the driver is not created, the ASSERT leaves run_cases and the remaining
            // rows are not run.
            TearDown();
            SetUp();
            ASSERT_NE(make_serial(type), nullptr);
            feed(c.bytes);
            if (c.reading) {
                EXPECT_NEAR(state(0).distance_m, c.expected_m, 1e-4f) << c.what;
            }
            EXPECT_EQ(state(0).status, c.status) << c.what;
        }
    }
};

TEST_F(SerialCases, LanbaoFrames)
{
    run_cases(
        26, {
                {"one frame", lanbao(2500), true, 2.5f, RangeFinder::Status::Good},
                {"mean", cat({lanbao(2000), lanbao(3000)}), true, 2.5f, RangeFinder::Status::Good},
                {"6 m is still used", lanbao(6000), true, 6.0f, RangeFinder::Status::Good},
                // A mean of 6.2 m is not used at all.
                {"beyond 6 m", cat({lanbao(6000), lanbao(6400)}), false, 0.0f,
                 RangeFinder::Status::NoData},
                {"bad CRC",
                 [] {
                     auto f = lanbao(2500);
                     // Byte 5 is the high CRC byte, so the distance itself is intact and only the
                     // checksum check can reject the frame.
                     f[5] ^= 0x40;
                     return f;
                 }(),
                 false, 0.0f, RangeFinder::Status::NoData},
                // A repeated 0xA5 restarts the frame at its second byte.
                {"A5 A5 5A", cat({{0xA5}, lanbao(1500)}), true, 1.5f, RangeFinder::Status::Good},
                {"noise first", cat({{0x5A, 0x00, 0xA5, 0x11}, lanbao(1500)}), true, 1.5f,
                 RangeFinder::Status::Good},
            });
}

TEST_F(SerialCases, GyUs42Frames)
{
    run_cases(31, {
                      {"one frame", gyus42(123), true, 1.23f, RangeFinder::Status::Good},
                      {"garbage before", cat({{0x01, 0x02}, gyus42(250)}), true, 2.5f,
                       RangeFinder::Status::Good},
                      {"bad sum",
                       [] {
                           auto f = gyus42(250);
                           f[6] ^= 1;
                           return f;
                       }(),
                       false, 0.0f, RangeFinder::Status::NoData},
                      {"too close", gyus42(10), true, 0.1f, RangeFinder::Status::OutOfRangeLow},
                  });
}

TEST_F(SerialCases, GyUs42TakesOneFramePerUpdateAndResyncsAfterABadSum)
{
    ASSERT_NE(make_serial(31), nullptr);
    auto bad = gyus42(300);
    bad[6] ^= 1;
    // All three frames arrive together. The damaged one uses up the first update, and the others
    // must come out singly as 2.0 m and 2.1 m; averaging them would give 2.05 m.
    feed(cat({bad, gyus42(200), gyus42(210)}));
    EXPECT_EQ(state(0).status, RangeFinder::Status::NoData); // the bad frame's call
    rf->update();
    EXPECT_NEAR(state(0).distance_m, 2.0f, 1e-4f);
    rf->update();
    EXPECT_NEAR(state(0).distance_m, 2.1f, 1e-4f);
}

TEST_F(SerialCases, TeraRangerFrames)
{
    // An answer without a usable distance is reported as 30 m. 29999 mm is an ordinary reading
    // that keeps its value and is too far only because it exceeds MAX_CM. Status 0x01 is an error
    // but 0xE0 is not, so the top three bits must not count.
    run_cases(
        35,
        {
            {"one frame", teraranger(1234), true, 1.234f, RangeFinder::Status::Good},
            {"mean", cat({teraranger(1000), teraranger(2000)}), true, 1.5f,
             RangeFinder::Status::Good},
            // max(700 + 1000, 3000) cm.
            {"1 mm is too far", teraranger(1), true, 30.0f, RangeFinder::Status::OutOfRangeHigh},
            {"30000 mm", teraranger(30000), true, 30.0f, RangeFinder::Status::OutOfRangeHigh},
            {"29999 mm", teraranger(29999), true, 29.999f, RangeFinder::Status::OutOfRangeHigh},
            {"status error", teraranger(1000, 0x01), true, 30.0f,
             RangeFinder::Status::OutOfRangeHigh},
            {"status top bits only", teraranger(1000, 0xE0), true, 1.0f, RangeFinder::Status::Good},
            {"bad CRC",
             [] {
                 auto f = teraranger(1000);
                 f[4] ^= 1;
                 return f;
             }(),
             false, 0.0f, RangeFinder::Status::NoData},
        });
}

TEST_F(SerialCases, Usd1VersionsAreDetectedThenParsed)
{
    // Version 0: a count of 100 is 2.5 m; the first frame only identifies.
    run_cases(11,
              {
                  {"v0", cat({usd1_v0(100), usd1_v0(100), usd1_v0(100)}), true, 2.5f,
                   RangeFinder::Status::Good},
                  {"v1", cat({usd1_v1(345), usd1_v1(345)}), true, 3.45f, RangeFinder::Status::Good},
                  {"v1 bad sum dropped",
                   cat({usd1_v1(345),
                        [] {
                            auto f = usd1_v1(500);
                            f[5] ^= 1;
                            return f;
                        }()}),
                   true, 3.45f, RangeFinder::Status::Good},
                  // 0xFE followed by 'H' is not version 1.
                  {"FE then H", {0xFE, 'H', 0x10, 0x00}, false, 0.0f, RangeFinder::Status::NoData},
              });
}

TEST_F(SerialCases, Usd1VersionIsKept)
{
    auto *b = static_cast<HK_RangeFinder_USD1_Serial *>(make_serial(11));
    ASSERT_NE(b, nullptr);
    // -1 stands for no version detected yet.
    EXPECT_EQ(b->version(), -1);
    feed(cat({usd1_v1(200), usd1_v1(210)}));
    EXPECT_EQ(b->version(), 1);
    // The mean of 200 and 210 cm, so the frame that settled the version was used as well.
    EXPECT_NEAR(state(0).distance_m, 2.05f, 1e-4f);
    // 'H' bytes now are data, not a switch of version.
    feed(cat({usd1_v0(100), usd1_v1(300)}));
    EXPECT_EQ(b->version(), 1);
    // Exactly 3.0 m shows that the version 0 bytes were skipped: their 2.5 m is not averaged in.
    EXPECT_NEAR(state(0).distance_m, 3.0f, 1e-4f);
}

TEST_F(SerialCases, LeddarVu8Replies)
{
    // Zero segments hold no target and must not win as the shortest, so the first row picks 320
    // out of 500, 320, 900 and 410. The address is left at its default here, which accepts replies
    // from 1 and refuses those from 2.
    run_cases(29, {
                      {"shortest non-zero segment", vu8_reply(1, {0, 500, 320, 0, 900, 0, 0, 410}),
                       true, 3.2f, RangeFinder::Status::Good},
                      // max(700 + 100, 18500) cm.
                      {"no target", vu8_reply(1, {0, 0, 0, 0, 0, 0, 0, 0}), true, 185.0f,
                       RangeFinder::Status::OutOfRangeHigh},
                      {"another address", vu8_reply(2, {300, 300, 300, 300, 300, 300, 300, 300}),
                       false, 0.0f, RangeFinder::Status::NoData},
                      {"bad CRC",
                       [] {
                           auto f = vu8_reply(1, {300, 300, 300, 300, 300, 300, 300, 300});
                           // The last of 21 bytes: 3 of header, 16 of distances and 2 of CRC.
                           f[20] ^= 1;
                           return f;
                       }(),
                       false, 0.0f, RangeFinder::Status::NoData},
                  });
}

TEST_F(SerialCases, LeddarVu8AsksAtOnceAfterAReplyAndEvery200msOtherwise)
{
    params(0).address.set(7);
    ASSERT_NE(make_serial(29), nullptr);
    // A Modbus read of eight registers starting at 0x0010, which matches the 16 data bytes of a
    // reply. It carries the configured address 7, and the reply fed below comes from 7 as well.
    const std::vector<uint8_t> request = with_modbus_crc({7, 0x04, 0x00, 0x10, 0x00, 0x08});
    rf->update();
    EXPECT_EQ(port.tx, request); // the first call asks
    // Cleared after each check so that the next one sees only newly sent bytes.
    port.tx.clear();
    advance_ms(20);
    rf->update();
    EXPECT_TRUE(port.tx.empty()); // waiting for the answer
    advance_ms(20);
    feed(vu8_reply(7, {250, 0, 0, 0, 0, 0, 0, 0}));
    // Only 40 ms have passed since the first request, so the 200 ms timer cannot have caused this
    // one.
    EXPECT_EQ(port.tx, request); // a reply: ask again at once
    EXPECT_NEAR(state(0).distance_m, 2.5f, 1e-4f);
    port.tx.clear();
    // Exactly 200 ms after both the reply and the last request nothing may be sent yet; the limit
    // has to be exceeded, which the next millisecond does.
    advance_ms(200);
    rf->update();
    EXPECT_TRUE(port.tx.empty());
    advance_ms(1);
    rf->update();
    EXPECT_EQ(port.tx, request); // both more than 200 ms old
}

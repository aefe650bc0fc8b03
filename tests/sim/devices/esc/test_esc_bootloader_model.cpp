// The simulated ESC bootloader against the bootloader protocol: the
// boot-init answer of each kind, every command's answer per kind, flash
// that only loses bits until a page is erased, the ARM verify, the Atmel
// EEPROM, the CRC checks, leaving the bootloader, and each fault. CRCs
// here come from this file's own CRC-16/ARC, checked against the
// published check value, and the boot-init bytes from the protocol text.
#include "sim/devices/esc/EscBootloaderModel.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace {

using Model = sim::EscBootloaderModel;
using Bytes = std::vector<uint8_t>;

// CRC-16/ARC written out as the polynomial division, bit by bit: the
// message reflected through a 16-bit register with polynomial 0x8005.
uint16_t crc_arc_reference(const Bytes &data)
{
    // Starts from zero, so an empty message gives 0. The register is kept to 16 bits by the mask
    // in the shift below.
    uint32_t reg = 0;
    for (uint8_t byte : data) {
        for (int i = 0; i < 8; i++) {
            const bool bit = ((byte >> i) & 1U) != 0; // reflected input
            // The top bit is taken before the shift drops it. The divisor goes in when that bit
            // and the incoming one differ, which lets the message enter at the top and saves
            // feeding 16 extra zero bits at the end.
            const bool top = (reg & 0x8000U) != 0;
            reg = (reg << 1) & 0xFFFFU;
            if (top != bit) {
                reg ^= 0x8005U;
            }
        }
    }
    uint16_t out = 0; // reflected output
    for (int i = 0; i < 16; i++) {
        if (reg & (1U << i)) {
            out = uint16_t(out | (1U << (15 - i)));
        }
    }
    return out;
}

// Appends the CRC low byte first, the opposite order to the addresses and lengths inside requests,
// which go high byte first. For "123456789" the CRC 0xBB3D goes out as 0x3D, 0xBB.
Bytes with_crc(Bytes b)
{
    const uint16_t crc = crc_arc_reference(b);
    b.push_back(uint8_t(crc));
    b.push_back(uint8_t(crc >> 8));
    return b;
}

// Feeds bytes; the answers, concatenated (empty: none).
Bytes feed(Model &m, const Bytes &bytes, uint32_t *delay_us = nullptr)
{
    Bytes out;
    for (uint8_t b : bytes) {
        Model::Answer a;
        // receive() returns true on a byte that completes something worth answering. A test that
        // expects silence therefore sees an empty result, and several answers in one call run
        // together in order.
        if (m.receive(b, a)) {
            out.insert(out.end(), a.bytes.begin(), a.bytes.end());
            // Holds the delay of the last answer; with no answer the caller's value is left as it
            // was.
            if (delay_us != nullptr) {
                *delay_us = a.delay_us;
            }
        }
    }
    return out;
}

// Twelve zero bytes, then 0x0D, the text "BLHeli" and two checksum bytes. The checksum is written
// as constants rather than made by with_crc(), so entering the bootloader doesn't depend on the
// helper.
const Bytes BOOT_INIT = {0, 0,    0,   0,   0,   0,   0,   0,   0,    0,   0,
                         0, 0x0D, 'B', 'L', 'H', 'e', 'l', 'i', 0xF4, 0x7D};

Bytes req(Bytes b)
{
    return with_crc(std::move(b));
}
// A read answer is the data, their CRC and then the status 0x30, which the CRC doesn't cover. Two
// data bytes thus make a five-byte answer.
Bytes data_answer(const Bytes &d)
{
    Bytes out = with_crc(d);
    out.push_back(0x30);
    return out;
}

// A model already taken through boot-init. The boot answer is thrown away, so the tests see just
// the answers to their own requests.
struct Booted {
    Model m;
    explicit Booted(Model::Kind k, Model::Fault f = Model::Fault::NONE) : m(k, f)
    {
        (void)feed(m, BOOT_INIT);
    }
    // Runs the whole programming sequence: set address, announce the buffer size, send the data
    // with its own CRC, then the program command. The result holds one status each for the
    // address, the data and the command, so success is 0x30 three times and a refused command
    // shows up in the third byte.
    Bytes write(uint8_t program_cmd, uint16_t address, const Bytes &d)
    {
        Bytes out = feed(m, req({0xFF, 0x00, uint8_t(address >> 8), uint8_t(address)}));
        // The size is 16 bits, high byte first, so a 256-byte block goes out as 0x01, 0x00.
        const Bytes set = feed(m, req({0xFE, 0x00, uint8_t(d.size() >> 8), uint8_t(d.size())}));
        EXPECT_TRUE(set.empty()) << "set-buffer is answered only after its data";
        Bytes rest = feed(m, with_crc(d));
        out.insert(out.end(), rest.begin(), rest.end());
        rest = feed(m, req({program_cmd, 0x01}));
        out.insert(out.end(), rest.begin(), rest.end());
        return out;
    }
    // Sets the address first and expects a plain 0x30 for it, then returns the read's answer
    // alone. With the WRONG_STATUS fault that expectation would fail, so that fault is tested with
    // feed() directly.
    Bytes read(uint8_t cmd, uint16_t address, uint8_t n)
    {
        const Bytes a = feed(m, req({0xFF, 0x00, uint8_t(address >> 8), uint8_t(address)}));
        EXPECT_EQ(a, Bytes({0x30}));
        return feed(m, req({cmd, n}));
    }
};

TEST(EscBootloaderCrc, ReferenceMatchesThePublishedCheckValue)
{
    // Both implementations are held to the same outside value. Comparing them just with each other
    // would let a mistake common to both go unnoticed.
    EXPECT_EQ(crc_arc_reference({'1', '2', '3', '4', '5', '6', '7', '8', '9'}), 0xBB3D);
    EXPECT_EQ(Model::crc16_arc(reinterpret_cast<const uint8_t *>("123456789"), 9), 0xBB3D);
}

TEST(EscBootloader, BootInitAnswersVersionAndSignatureOfEachKind)
{
    struct Case {
        Model::Kind kind;
        Model::Fault fault;
        Bytes answer;
    };
    const Case cases[] = {
        {Model::Kind::SILABS, Model::Fault::NONE, {'4', '7', '1', 0x06, 0xE8, 0xB2, 0x0C, 0x30}},
        {Model::Kind::ATMEL, Model::Fault::NONE, {'4', '7', '1', 0x06, 0x93, 0x07, 0x0C, 0x30}},
        {Model::Kind::ARM, Model::Fault::NONE, {'4', '7', '1', 0x06, 0x1F, 0x06, 0x0C, 0x30}},
        {Model::Kind::UNKNOWN, Model::Fault::NONE, {'4', '7', '1', 0x06, 0x12, 0x34, 0x0C, 0x30}},
        {Model::Kind::SILABS, Model::Fault::SILENT, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(int(c.kind));
        Model m(c.kind, c.fault);
        EXPECT_EQ(feed(m, BOOT_INIT), c.answer);
        // The silent ESC must also stay outside the bootloader, not merely withhold its answer.
        EXPECT_EQ(m.in_bootloader(), !c.answer.empty());
    }
}

TEST(EscBootloader, BootInitWithABadCrcOrTextIsIgnored)
{
    // One wrong checksum byte, one wrong letter under the right checksum, and the right checksum
    // bytes swapped. The last case pins the byte order.
    const Bytes bad[] = {
        {0x0D, 'B', 'L', 'H', 'e', 'l', 'i', 0xF4, 0x7E},
        {0x0D, 'B', 'L', 'H', 'e', 'l', 'j', 0xF4, 0x7D},
        {0x0D, 'B', 'L', 'H', 'e', 'l', 'i', 0x7D, 0xF4},
    };
    for (const Bytes &b : bad) {
        Model m(Model::Kind::SILABS, Model::Fault::NONE);
        EXPECT_TRUE(feed(m, b).empty());
        EXPECT_FALSE(m.in_bootloader());
        // Requests outside the bootloader go unanswered.
        EXPECT_TRUE(feed(m, req({0xFF, 0x00, 0x00, 0x00})).empty());
    }
}

TEST(EscBootloader, CommandsAnswerPerKind)
{
    const Model::Kind S = Model::Kind::SILABS, A = Model::Kind::ATMEL, R = Model::Kind::ARM;
    struct Case {
        const char *what;
        Model::Kind kind;
        Bytes request;
        Bytes answer;
    };
    // The first byte settles how long a request is: 0xFF takes four bytes before its CRC, the
    // others here take two. 0xC1 refuses a command and 0xC2 reports a bad CRC. Keep-alive is
    // answered with 0xC1 as well, just like an unknown command, so that code alone doesn't show a
    // failure.
    const Case cases[] = {
        {"set address", S, req({0xFF, 0x00, 0x12, 0x34}), {0x30}},
        {"keep-alive", S, req({0xFD, 0x00}), {0xC1}},
        {"keep-alive", R, req({0xFD, 0x00}), {0xC1}},
        {"unknown command", A, req({0x42, 0x00}), {0xC1}},
        {"erase on Atmel", A, req({0x02, 0x01}), {0xC1}},
        {"erase on SiLabs", S, req({0x02, 0x01}), {0x30}},
        {"Atmel flash read on SiLabs", S, req({0x07, 0x01}), {0xC1}},
        {"SiLabs flash read on Atmel", A, req({0x03, 0x01}), {0xC1}},
        {"EEPROM read on SiLabs", S, req({0x04, 0x01}), {0xC1}},
        {"EEPROM write on ARM", R, req({0x05, 0x01}), {0xC1}},
        {"flash read of erased flash", S, req({0x03, 0x02}), data_answer({0xFF, 0xFF})},
        {"Atmel flash read", A, req({0x07, 0x01}), data_answer({0xFF})},
        {"Atmel EEPROM read", A, req({0x04, 0x01}), data_answer({0xFF})},
        {"bad CRC", S, {0xFF, 0x00, 0x12, 0x34, 0x00, 0x00}, {0xC2}},
        {"bad CRC, short command", R, {0x03, 0x01, 0x00, 0x00}, {0xC2}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh model for each case, so that no address or buffer carries over from the one
        // before.
        Booted b(c.kind);
        EXPECT_EQ(feed(b.m, c.request), c.answer);
    }
}

TEST(EscBootloader, ReadCountZeroMeansAWholeBlock)
{
    Booted b(Model::Kind::ARM);
    const Bytes got = b.read(0x03, 0x0100, 0);
    // The count is a single byte and can't hold 256, so 0 stands for it. The answer is 256 data
    // bytes, two CRC bytes and the status, 259 in all.
    EXPECT_EQ(got, data_answer(Bytes(256, 0xFF)));
}

TEST(EscBootloader, FlashIsProgrammedByAndAndReadBack)
{
    const Model::Kind kinds[] = {Model::Kind::SILABS, Model::Kind::ATMEL, Model::Kind::ARM};
    for (Model::Kind k : kinds) {
        SCOPED_TRACE(int(k));
        Booted b(k);
        // Atmel reads its flash with 0x07 and refuses 0x03; the program command 0x01 is common to
        // the three kinds.
        const uint8_t read_cmd = k == Model::Kind::ATMEL ? 0x07 : 0x03;
        EXPECT_EQ(b.write(0x01, 0x1A00, {0xF0, 0x12, 0xAB}), Bytes({0x30, 0x30, 0x30}));
        EXPECT_EQ(b.read(read_cmd, 0x1A00, 3), data_answer({0xF0, 0x12, 0xAB}));
        // A second write clears bits only: 0xF0 & 0x0F = 0.
        EXPECT_EQ(b.write(0x01, 0x1A00, {0x0F}), Bytes({0x30, 0x30, 0x30}));
        // Reading from one byte earlier shows that the second write touched its own cell alone:
        // 0xFF before it is still erased, and 0x12 after it is left from the first write.
        EXPECT_EQ(b.read(read_cmd, 0x19FF, 3), data_answer({0xFF, 0x00, 0x12}));
    }
}

TEST(EscBootloader, AWriteWrapsAtTheTopOfFlash)
{
    Booted b(Model::Kind::SILABS);
    // The address is 16 bits wide, so the byte after 0xFFFF lands at 0x0000.
    EXPECT_EQ(b.write(0x01, 0xFFFF, {0x11, 0x22}), Bytes({0x30, 0x30, 0x30}));
    EXPECT_EQ(b.m.flash_at(0xFFFF), 0x11);
    EXPECT_EQ(b.m.flash_at(0x0000), 0x22);
}

TEST(EscBootloader, EraseRestoresOnePageOfTheKindsSize)
{
    struct Case {
        Model::Kind kind;
        uint16_t erase_at;
        uint32_t page_start;
        uint32_t page_bytes;
    };
    // The erase address lies inside the page and is rounded down to its start. The addresses tell
    // the sizes apart: 0x0721 falls in the page at 0x0400 with 1024-byte pages, but would fall in
    // the one at 0x0600 with 512-byte pages.
    const Case cases[] = {
        {Model::Kind::SILABS, 0x0321, 0x0200, 512},
        {Model::Kind::ARM, 0x0721, 0x0400, 1024},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(int(c.kind));
        Booted b(c.kind);
        const Bytes zeros(4, 0x00);
        // Zeros just before, at both ends of and just after the page.
        const uint32_t spots[] = {c.page_start - 2, c.page_start, c.page_start + c.page_bytes - 2,
                                  c.page_start + c.page_bytes};
        for (uint32_t s : spots) {
            // Programs the model's flash directly, leaving the request state alone. For SiLabs the
            // two-byte spots start at 0x01FE, 0x0200, 0x03FE and 0x0400, so both page borders have
            // zeros on each side.
            b.m.program_flash(s, zeros.data(), 2);
        }
        EXPECT_EQ(feed(b.m, req({0xFF, 0x00, uint8_t(c.erase_at >> 8), uint8_t(c.erase_at)})),
                  Bytes({0x30}));
        EXPECT_EQ(feed(b.m, req({0x02, 0x01})), Bytes({0x30}));
        EXPECT_EQ(b.m.flash_at(c.page_start - 1), 0x00) << "the page before stays";
        EXPECT_EQ(b.m.flash_at(c.page_start), 0xFF);
        EXPECT_EQ(b.m.flash_at(c.page_start + c.page_bytes - 1), 0xFF);
        EXPECT_EQ(b.m.flash_at(c.page_start + c.page_bytes), 0x00) << "the page after stays";
    }
}

TEST(EscBootloader, ArmVerifiesTheBufferAgainstFlash)
{
    Booted b(Model::Kind::ARM);
    EXPECT_EQ(b.write(0x01, 0x2000, {1, 2, 3}), Bytes({0x30, 0x30, 0x30}));
    EXPECT_EQ(b.write(0x04, 0x2000, {1, 2, 3}), Bytes({0x30, 0x30, 0x30}));
    // Command 0x04 compares on ARM, while on Atmel it reads the EEPROM. A difference in the last
    // byte gives 0xC0 for the command; the address and the data are still accepted.
    EXPECT_EQ(b.write(0x04, 0x2000, {1, 2, 4}), Bytes({0x30, 0x30, 0xC0}));
}

TEST(EscBootloader, AtmelEepromIsWrittenWholeAndReadBack)
{
    Booted b(Model::Kind::ATMEL);
    // The first cell is set to 0x00 on purpose: if writes were ANDed as in flash, the 0xA5 written
    // next could not appear.
    EXPECT_EQ(b.write(0x05, 0x0010, {0x00, 0x5A}), Bytes({0x30, 0x30, 0x30}));
    // Unlike flash, EEPROM cells take the new value.
    EXPECT_EQ(b.write(0x05, 0x0010, {0xA5}), Bytes({0x30, 0x30, 0x30}));
    EXPECT_EQ(b.read(0x04, 0x000F, 3), data_answer({0xFF, 0xA5, 0x5A}));
}

TEST(EscBootloader, SetBufferDataWithABadCrcIsRefused)
{
    Booted b(Model::Kind::SILABS);
    // From here the model expects two data bytes and their CRC, not a command, so 0x12 below isn't
    // taken as an unknown one.
    EXPECT_TRUE(feed(b.m, req({0xFE, 0x00, 0x00, 0x02})).empty());
    EXPECT_EQ(feed(b.m, {0x12, 0x34, 0x00, 0x00}), Bytes({0xC2}));
    EXPECT_EQ(b.m.crc_errors(), 1u);
    // The next byte starts a new request.
    EXPECT_EQ(feed(b.m, req({0xFD, 0x00})), Bytes({0xC1}));
}

TEST(EscBootloader, RestartOrMotorSignalLeavesTheBootloader)
{
    for (int way = 0; way < 2; way++) {
        Booted b(Model::Kind::SILABS);
        if (way == 0) {
            EXPECT_TRUE(feed(b.m, req({0x00, 0x00})).empty());
        } else {
            b.m.motor_signal();
        }
        EXPECT_FALSE(b.m.in_bootloader());
        // Inside the bootloader this keep-alive would get 0xC1, so silence shows that the model
        // has really left.
        EXPECT_TRUE(feed(b.m, req({0xFD, 0x00})).empty());
        EXPECT_EQ(feed(b.m, BOOT_INIT).size(), 8u) << "and can be entered again";
    }
}

TEST(EscBootloader, AnIdleLineDropsAHalfRequest)
{
    Booted b(Model::Kind::SILABS);
    EXPECT_TRUE(feed(b.m, {0xFF, 0x00}).empty());
    // Without this the four keep-alive bytes would complete the six-byte set-address request begun
    // above, and the answer would be 0xC2 for its CRC.
    b.m.line_idle();
    EXPECT_EQ(feed(b.m, req({0xFD, 0x00})), Bytes({0xC1}));
}

TEST(EscBootloader, FaultsChangeTheAnswersTheyAreFor)
{
    uint32_t delay = 0;
    {
        Booted b(Model::Kind::SILABS, Model::Fault::BAD_CRC);
        Bytes got = b.read(0x03, 0, 2);
        // Two data bytes, two CRC bytes and the status. This must be an ASSERT, since the lines
        // below index into the answer. The fault leaves the length and the status intact.
        ASSERT_EQ(got.size(), 5u);
        EXPECT_NE(Bytes(got.begin(), got.begin() + 4), with_crc({0xFF, 0xFF}));
        EXPECT_EQ(got[4], 0x30);
    }
    {
        Booted b(Model::Kind::SILABS, Model::Fault::WRONG_STATUS);
        EXPECT_EQ(feed(b.m, req({0xFF, 0x00, 0x00, 0x00})), Bytes({0xC5}));
        EXPECT_EQ(feed(b.m, req({0xFD, 0x00})), Bytes({0xC1})) << "errors stay errors";
    }
    {
        Booted b(Model::Kind::SILABS, Model::Fault::LATE);
        EXPECT_EQ(feed(b.m, req({0xFF, 0x00, 0x00, 0x00}), &delay), Bytes({0x30}));
        EXPECT_EQ(delay, Model::ANSWER_DELAY_US + Model::LATE_US);
    }
    {
        Booted b(Model::Kind::SILABS);
        // The delay still holds the late value from the block before, so this also shows that an
        // ordinary answer overwrites it.
        EXPECT_EQ(feed(b.m, req({0xFF, 0x00, 0x00, 0x00}), &delay), Bytes({0x30}));
        EXPECT_EQ(delay, Model::ANSWER_DELAY_US);
    }
}

} // namespace

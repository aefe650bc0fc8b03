// The ESC configuration passthrough: MSP and 4-way framing against
// hand-built frames and the CRC check values, the MSP answers byte for
// byte, and the 4-way commands relayed to a modelled ESC bootloader of
// each kind (flash and EEPROM read back bit for bit, faults giving their
// acknowledgement), with the session's safety: the one port served, the
// refusals while armed or moving, the motor value limit, the ways out that
// give back the port and the outputs, and every long wait declared.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "io/srv/HK_EscPassParser.hpp"
#include "io/srv/HK_EscPassthrough.hpp"
#include "tests/io/srv/EscBootloaderModel.hpp"

namespace {

using Bytes = std::vector<uint8_t>;

// CRC-16/XMODEM and CRC-16/ARC written bit-serially from the polynomial
// definitions, anchored below on their published check values.
uint16_t ref_xmodem(const Bytes &m)
{
    uint32_t reg = 0;
    for (uint8_t byte : m) {
        for (int bit = 7; bit >= 0; bit--) {
            const bool top = (reg >> 15) & 1U;
            // The message bit enters at the low end, so it takes 16 more shifts before it can
            // leave at the top and trigger the polynomial. That delay is why the second loop must
            // push in 16 zero bits; without them the last two bytes would not be fully divided.
            reg = ((reg << 1) | ((byte >> bit) & 1U)) & 0xFFFFU;
            if (top) {
                reg ^= 0x1021U;
            }
        }
    }
    for (int i = 0; i < 16; i++) { // augment with 16 zero bits
        const bool top = (reg >> 15) & 1U;
        reg = (reg << 1) & 0xFFFFU;
        if (top) {
            reg ^= 0x1021U;
        }
    }
    return uint16_t(reg);
}

// Builds a 4-way request: '/', command, address high byte first, parameter count, parameters, then
// the CRC over all of these, high byte first. Command 0x32 at address 0 with the one parameter 0
// gives 2F 32 00 00 01 00 8B 57.
Bytes fourway(uint8_t cmd, uint16_t addr, const Bytes &params)
{
    Bytes f(5 + params.size());
    f[0] = '/';
    f[1] = cmd;
    f[2] = uint8_t(addr >> 8);
    f[3] = uint8_t(addr);
    // The cast keeps the low eight bits, so 256 parameters become count 0, which the parser must
    // read as 256.
    f[4] = uint8_t(params.size());
    std::copy(params.begin(), params.end(), f.begin() + 5);
    const uint16_t crc = ref_xmodem(f);
    f.push_back(uint8_t(crc >> 8));
    f.push_back(uint8_t(crc));
    return f;
}

// Builds a request, marked by '<'. The checksum is the XOR of length, command and payload, without
// the three leading characters, so msp(2) is 24 4D 3C 00 02 02. The length is a single byte, which
// limits the payload to 255 bytes here.
Bytes msp(uint8_t cmd, const Bytes &payload = {})
{
    Bytes f = {'$', 'M', '<', uint8_t(payload.size()), cmd};
    uint8_t x = uint8_t(payload.size()) ^ cmd;
    for (uint8_t b : payload) {
        f.push_back(b);
        x ^= b;
    }
    f.push_back(x);
    return f;
}

TEST(EscPassParser, CrcsMatchTheirCheckValues)
{
    const Bytes check = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    EXPECT_EQ(ref_xmodem(check), 0x31C3); // CRC-16/XMODEM check
    uint16_t x = 0, a = 0;
    for (uint8_t b : check) {
        x = HK_EscPassParser::crc_xmodem(x, b);
        a = HK_EscPassParser::crc_bootloader(a, b);
    }
    EXPECT_EQ(x, 0x31C3);
    EXPECT_EQ(a, 0xBB3D); // CRC-16/ARC check
    EXPECT_EQ(ref_xmodem({0x2F, 0x32, 0x00, 0x00, 0x01, 0x00}), 0x8B57);
    const uint8_t blheli[] = {'B', 'L', 'H', 'e', 'l', 'i'};
    // The boot-init sequence ends in this CRC, low byte first: F4 7D.
    EXPECT_EQ(EscBootloaderModel::crc_arc(blheli, 6), 0x7DF4);
}

TEST(EscPassParser, FramesAreReportedOnlyWhenWhole)
{
    using E = HK_EscPassParser::Event;
    Bytes bad_xor = msp(2);
    bad_xor.back() ^= 1;
    Bytes bad_crc = fourway(0x31, 0, {0});
    bad_crc.back() ^= 1;
    Bytes too_long = {'$', 'M', '<', 193, 1};
    Bytes reply = msp(2);
    reply[2] = '>';
    Bytes all256 = fourway(0x3B, 0x1234, Bytes(256, 0xA5)); // count byte 0 = 256
    struct Case {
        Bytes bytes;
        E last;
        const char *what;
    } cases[] = {
        {msp(2), E::MSP_REQUEST, "length 0, command 2, checksum 2"},
        {bad_xor, E::NONE, "checksum off by one bit"},
        {too_long, E::NONE, "193 bytes of payload"},
        {reply, E::MSP_REPLY, "another device's answer"},
        {fourway(0x32, 0, {0}), E::FOURWAY_FRAME, "4-way frame"},
        {bad_crc, E::NONE, "4-way CRC off by one bit"},
        {all256, E::FOURWAY_FRAME, "256 parameters"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        HK_EscPassParser p;
        E last = E::NONE;
        for (size_t i = 0; i < c.bytes.size(); i++) {
            last = p.feed(c.bytes[i]);
            // Byte 0 is exempt because a leading '/' reports the change to 4-way mode as an event
            // of its own. From byte 1 up to the last but one, an event would mean that a partial
            // frame was reported.
            if (i + 1 < c.bytes.size() && i > 0) {
                ASSERT_TRUE(last == E::NONE) << "byte " << i;
            }
        }
        EXPECT_TRUE(last == c.last);
    }
    // Feeds the 256-parameter frame again to look at what was decoded: the count must come out as
    // 256 although the byte on the wire is 0, and the last parameter, index 255, must have been
    // stored.
    HK_EscPassParser p;
    for (uint8_t b : all256) {
        (void)p.feed(b);
    }
    EXPECT_EQ(p.fourway().count, 256u);
    EXPECT_EQ(p.fourway().address, 0x1234u);
    EXPECT_EQ(p.fourway().params[255], 0xA5);
}

TEST(EscPassParser, SlashAndDollarSwitchModesOnlyBetweenFrames)
{
    using E = HK_EscPassParser::Event;
    HK_EscPassParser p;
    EXPECT_TRUE(p.feed('/') == E::TO_FOURWAY);
    EXPECT_TRUE(p.mode() == HK_EscPassParser::Mode::FOURWAY);
    // A '$' inside a 4-way frame is data.
    Bytes f = fourway(0x3F, 0, {'$'});
    E last = E::NONE;
    // Starts at 1 because the '/' was already fed above, where it both switched the mode and
    // opened this frame.
    for (size_t i = 1; i < f.size(); i++) {
        last = p.feed(f[i]);
    }
    EXPECT_TRUE(last == E::FOURWAY_FRAME);
    EXPECT_TRUE(p.mode() == HK_EscPassParser::Mode::FOURWAY);
    EXPECT_TRUE(p.feed('$') == E::TO_MSP);
    // A '/' inside an MSP payload is data.
    Bytes m = msp(1, {'/'});
    for (size_t i = 1; i < m.size(); i++) {
        last = p.feed(m[i]);
    }
    EXPECT_TRUE(last == E::MSP_REQUEST);
    EXPECT_EQ(p.msp().payload[0], '/');
}

// The board as the passthrough sees it: outputs, a port, a clock that
// moves only by the waits, and the modelled ESCs on the output channels.
class FakeBoard : public HK_EscPassthrough::Board {
public:
    // Indexed by output channel, not by motor number: with the fixture's map, ESC 1 is esc[2].
    EscBootloaderModel esc[4];
    uint16_t pulse[16] = {};
    uint32_t disabled = 0x0;
    uint32_t lock_key = 0;
    Bytes port_out;
    std::vector<std::string> texts;
    uint32_t now_ms = 5000;
    bool is_armed = false;
    bool is_moving = false;
    int line_chan = -1;
    // Last value given to expect_delay_ms; while it is not zero, waits are not counted, whatever
    // their length.
    uint32_t declared_ms = 0;
    // Sum of the waits since the last expect_delay_ms call, so a row of short undeclared waits
    // counts like one long wait: five of 12 ms make 60 and would break a limit of 50.
    uint32_t undeclared_run_ms = 0;
    uint32_t worst_undeclared_ms = 0; // longest wait outside a declaration

    bool line_setup(uint8_t chan, uint32_t baud, uint32_t) override
    {
        // Only 19200 baud opens the line. Any other rate leaves it closed, so later writes fail
        // and reads return nothing.
        line_chan = baud == 19200 ? chan : -1;
        return line_chan >= 0;
    }
    bool line_write(const uint8_t *b, uint16_t n) override
    {
        // A channel from 4 up has no model behind it: the write still succeeds, but the bytes go
        // nowhere, like an output with no ESC connected.
        if (line_chan >= 0 && line_chan < 4) {
            esc[line_chan].receive(b, n, now_ms);
        }
        return line_chan >= 0;
    }
    uint16_t line_read(uint8_t *buf, uint16_t n) override
    {
        if (line_chan < 0 || line_chan >= 4) {
            return 0;
        }
        return uint16_t(esc[line_chan].read(buf, n, now_ms));
    }
    void line_end() override { line_chan = -1; }
    uint32_t disabled_mask() override { return disabled; }
    void set_disabled_mask(uint32_t m) override { disabled = m; }
    void cork() override {}
    void write(uint8_t chan, uint16_t us) override { pulse[chan] = us; }
    void push() override {}
    uint16_t output_us(uint8_t chan) override { return pulse[chan]; }
    void lock_port(void *, uint32_t key) override { lock_key = key; }
    void write_port(void *, const uint8_t *b, uint16_t n, uint32_t key) override
    {
        // Under a lock, bytes with another key vanish without an error, and a test notices only
        // through the missing reply.
        if (lock_key == 0 || key == lock_key) {
            port_out.insert(port_out.end(), b, b + n);
        }
    }
    uint32_t millis() override { return now_ms; }
    void delay_ms(uint32_t ms) override
    {
        now_ms += ms;
        if (declared_ms == 0) {
            undeclared_run_ms += ms;
            worst_undeclared_ms = std::max(worst_undeclared_ms, undeclared_run_ms);
        }
    }
    void delay_us(uint32_t) override {}
    void expect_delay_ms(uint32_t ms) override
    {
        declared_ms = ms;
        undeclared_run_ms = 0;
    }
    bool armed() override { return is_armed; }
    bool moving() override { return is_moving; }
    void unique_id(uint8_t id[12]) override
    {
        for (uint8_t i = 0; i < 12; i++) {
            id[i] = uint8_t(0xA0 + i);
        }
    }
    void vtext(bool, const char *fmt, va_list ap) override
    {
        char t[128];
        vsnprintf(t, sizeof(t), fmt, ap);
        texts.push_back(t);
    }
};

int PORT_TOKEN;       // the served port, an opaque pointer
int OTHER_PORT_TOKEN; // any other port

// Skid steering: ESCs on outputs 1 and 3 (channels 0 and 2), idle.
class PassFixture : public ::testing::Test {
protected:
    FakeBoard board;
    HK_EscPassthrough pass{board};

    void SetUp() override
    {
        HK_EscPassthrough::Settings &s = pass.settings();
        s.num_motors = 2;
        s.motor_map[0] = 0;
        s.motor_map[1] = 2;
        s.motor_mask = 0x5;
        pass.set_port(&PORT_TOKEN);
        board.pulse[0] = board.pulse[2] = 1000;
        // A mask that is neither 0 nor 0xFFFF, so that the checks after a session can tell giving
        // back the old value from clearing it.
        board.disabled = 0x10;
    }
    // Feeds bytes from port; returns how many were taken.
    size_t send(const Bytes &b, void *port = &PORT_TOKEN)
    {
        size_t taken = 0;
        for (uint8_t x : b) {
            taken += pass.process_byte(x, port) ? 1 : 0;
        }
        return taken;
    }
    Bytes take_reply()
    {
        Bytes r = board.port_out;
        board.port_out.clear();
        return r;
    }
    // A 4-way command; returns the reply's parameters and sets ack,
    // after checking the reply's framing and CRC.
    Bytes command(uint8_t cmd, uint16_t addr, const Bytes &params, uint8_t &ack)
    {
        board.port_out.clear();
        send(fourway(cmd, addr, params));
        const Bytes r = take_reply();
        // A value no test expects, so a missing reply cannot pass for success.
        ack = 0xEE;
        if (r.size() < 8) {
            ADD_FAILURE() << "no reply to 0x" << std::hex << int(cmd);
            return {};
        }
        EXPECT_EQ(r[0], '.');
        EXPECT_EQ(r[1], cmd);
        EXPECT_EQ(uint16_t((r[2] << 8) | r[3]), addr);
        // Here too a count of 0 stands for 256. The reply adds 8 bytes to the parameters: 5 of
        // header, the acknowledgement and 2 of CRC, so one parameter gives 9 bytes.
        const size_t n = r[4] == 0 ? 256 : r[4];
        EXPECT_EQ(r.size(), n + 8);
        const Bytes body(r.begin(), r.end() - 2);
        EXPECT_EQ(ref_xmodem(body), uint16_t((r[r.size() - 2] << 8) | r.back()));
        ack = r[5 + n];
        return Bytes(r.begin() + 5, r.begin() + 5 + long(n));
    }
};

TEST_F(PassFixture, MspAnswersByteForByte)
{
    // The 11 characters of date, 8 of time and 7 of revision follow each other without separators
    // and make up the 26-byte payload.
    const char *info = "Mar 04 202512:34:56abcdef0";
    pass.settings().build_info = info;
    auto build_info_answer = [&] {
        Bytes r = {'$', 'M', '>', 26, 5};
        uint8_t x = 26 ^ 5;
        for (int i = 0; i < 26; i++) {
            r.push_back(uint8_t(info[i]));
            x ^= uint8_t(info[i]);
        }
        r.push_back(x);
        return r;
    };
    // Values of two bytes go low byte first: 06 04 is 0x0406, or 1030. An empty reply stands for
    // silence.
    struct Case {
        Bytes request;
        Bytes reply;
        const char *what;
    } cases[] = {
        {msp(1), {'$', 'M', '>', 3, 1, 0x00, 0x01, 0x2A, 3 ^ 1 ^ 0x01 ^ 0x2A}, "API version"},
        {msp(2), {0x24, 0x4D, 0x3E, 0x04, 0x02, 0x48, 0x4C, 0x56, 0x4B, 0x1F}, "variant"},
        {msp(131),
         {'$', 'M', '>', 10, 131, 0x06, 0x04, 0xD0, 0x07, 0xE8, 0x03, 2, 14, 0, 0,
          10 ^ 131 ^ 0x06 ^ 0x04 ^ 0xD0 ^ 0x07 ^ 0xE8 ^ 0x03 ^ 2 ^ 14},
         "motor config 1030, 2000, 1000, two motors, 14 poles"},
        {msp(124),
         {'$', 'M', '>', 6, 124, 0x7E, 0x05, 0xEA, 0x05, 0xB4, 0x05,
          6 ^ 124 ^ 0x7E ^ 0x05 ^ 0xEA ^ 0x05 ^ 0xB4 ^ 0x05},
         "3D config 1406, 1514, 1460"},
        {msp(245), {'$', 'M', '>', 1, 245, 2, 1 ^ 245 ^ 2}, "passthrough: two motors"},
        {msp(5), build_info_answer(), "build information: date, time, revision"},
        {msp(99), {}, "unknown command: no answer"},
        {msp(68), {}, "reboot: no answer"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(send(c.request), 1u) << "only the byte completing a request is taken";
        EXPECT_EQ(take_reply(), c.reply);
    }
}

TEST_F(PassFixture, BytesAreRefusedFromOtherPortsAndWhileArmedOrMoving)
{
    struct Case {
        void *port;
        bool armed, moving;
        const char *what;
    } cases[] = {
        {&OTHER_PORT_TOKEN, false, false, "another port"},
        {&PORT_TOKEN, true, false, "armed"},
        {&PORT_TOKEN, false, true, "moving"},
        {nullptr, false, false, "no port"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        board.is_armed = c.armed;
        board.is_moving = c.moving;
        EXPECT_EQ(send(msp(1), c.port), 0u);
        EXPECT_TRUE(take_reply().empty());
        EXPECT_FALSE(pass.active());
        EXPECT_EQ(board.lock_key, 0u);
    }
}

TEST_F(PassFixture, SetMotorPassesOnlyPlainEscPulses)
{
    // Values outside 1000 to 2000 are replaced by 0, not held at the nearer end: 2001 gives 0, not
    // 2000.
    struct Case {
        uint16_t value, expected;
    } cases[] = {{2500, 0}, {999, 0}, {1000, 1000}, {2000, 2000}, {2001, 0}, {1500, 1500}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value);
        // One value per motor, low byte first: 2500 travels as C4 09. The second, E8 03, is 1000
        // for motor 1, which motor_map puts on channel 2.
        send(msp(214, {uint8_t(c.value), uint8_t(c.value >> 8), 0xE8, 0x03}));
        EXPECT_EQ(board.pulse[0], c.expected);
        EXPECT_EQ(board.pulse[2], 1000);
        EXPECT_EQ(board.disabled, 0xFFFFu) << "the mixer is kept off the outputs";
        EXPECT_EQ(take_reply(), Bytes({'$', 'M', '>', 0, 214, 214}));
    }
    EXPECT_TRUE(pass.active());
    EXPECT_EQ(board.lock_key, HK_EscPassthrough::PORT_LOCK_KEY);
}

TEST_F(PassFixture, EveryWayOutGivesBackThePortAndTheOutputs)
{
    struct Case {
        int16_t timeout_s;
        uint16_t motor_us;
        uint32_t wait_ms;
        int how; // 0 exit, 1 update, 2 MAVLink frame, 3 moving
        bool released;
        const char *what;
    } cases[] = {
        {0, 1000, 0, 0, true, "4-way exit"},
        {5, 1000, 6000, 1, true, "no frame for longer than SERVO_BLH_TMOUT"},
        {5, 1000, 4000, 1, false, "within SERVO_BLH_TMOUT"},
        {0, 1000, 60000, 1, false, "no time limit, motors idle"},
        {0, 1600, 1500, 1, true, "motors spinning past 1 s"},
        {0, 1000, 0, 2, true, "a MAVLink frame on the port"},
        {0, 1600, 0, 3, true, "the vehicle moves"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Two rows expect their session to live on, so each row first releases whatever the one
        // before it left. The mask is set after that, because giving back the outputs writes it.
        pass.release(false);
        board.is_moving = false;
        board.disabled = 0x10;
        pass.settings().timeout_s = c.timeout_s;
        send(msp(214, {uint8_t(c.motor_us), uint8_t(c.motor_us >> 8)}));
        ASSERT_TRUE(pass.active());
        // Moves the clock directly, as if the line had been quiet: 6000 ms is past a limit of 5 s,
        // 4000 ms is not, and with a limit of 0 an idle session outlasts 60000 ms.
        board.now_ms += c.wait_ms;
        int8_t no_test = 0;
        switch (c.how) {
        case 0:
            // The answer to the motor command is still in the buffer; without this the nine bytes
            // counted below would not be the exit's alone.
            board.port_out.clear();
            send(fourway(0x34, 0, {0}));
            EXPECT_EQ(board.port_out.size(), 9u) << "the exit is answered";
            break;
        case 1:
            pass.update(no_test);
            break;
        case 2:
            pass.mavlink_frame_seen(&OTHER_PORT_TOKEN);
            EXPECT_TRUE(pass.active()) << "another port's frame changes nothing";
            pass.mavlink_frame_seen(&PORT_TOKEN);
            break;
        case 3:
            board.is_moving = true;
            // No byte of the request is taken, yet feeding it is what ends the session, since this
            // row does not call update.
            EXPECT_EQ(send(msp(1)), 0u);
            break;
        }
        EXPECT_EQ(!pass.active(), c.released);
        if (c.released) {
            EXPECT_EQ(board.lock_key, 0u);
            EXPECT_EQ(board.disabled, 0x10u);
            EXPECT_EQ(board.line_chan, -1);
            // A motor already at 1000 would pass this check without having been idled.
            if (c.motor_us != 1000) {
                EXPECT_EQ(board.pulse[0], 1000) << "idled";
            }
        }
    }
}

// The three bootloader kinds on ESC 0, each through its own commands.
TEST_F(PassFixture, FlashWrittenThroughEachBootloaderReadsBackBitForBit)
{
    // Each signature must lead to its own interface mode. Where a page is erased later, the
    // address is the start of one: 0x1000 is page 8 of 512 bytes, 0x1400 is page 5 of 1024.
    struct Case {
        uint16_t signature;
        uint8_t mode;
        uint16_t address;
    } cases[] = {{0xE8B2, 1, 0x1000}, {0x9307, 2, 0x0200}, {0x1F06, 4, 0x1400}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.signature);
        pass.release(false);
        board.esc[0] = EscBootloaderModel();
        board.esc[0].signature = c.signature;
        uint8_t ack = 0;
        const Bytes info = command(0x37, 0, {0}, ack);
        EXPECT_EQ(ack, 0);
        // The signature comes back low byte first, so 0xE8B2 reads B2 E8, and the mode is the last
        // byte.
        EXPECT_EQ(info, Bytes({uint8_t(c.signature), uint8_t(c.signature >> 8), 0x64, c.mode}));
        EXPECT_EQ(pass.interface_mode(0), c.mode);
        Bytes image(256);
        for (size_t i = 0; i < image.size(); i++) {
            // Seven is odd, so the 256 values all differ (3, 10, 17 and on, wrapping after 255),
            // and a byte lost, repeated or moved shows up.
            image[i] = uint8_t(i * 7 + 3);
        }
        command(0x3B, c.address, image, ack);
        EXPECT_EQ(ack, 0);
        // Looks into the model itself, so that an address error made alike by write and read
        // cannot cancel out.
        EXPECT_TRUE(std::equal(image.begin(), image.end(), board.esc[0].flash.begin() + c.address));
        EXPECT_EQ(command(0x3A, c.address, {0}, ack), image);
        EXPECT_EQ(ack, 0);
        if (c.mode != 2) {
            // Erase: SiLabs pages of 512 bytes, ARM of 1024.
            const uint8_t page = uint8_t(c.address / (c.mode == 1 ? 512 : 1024));
            command(0x39, 0, {page}, ack);
            EXPECT_EQ(ack, 0);
            // The image put 3 at this address, so 0xFF shows that the erase took place.
            EXPECT_EQ(board.esc[0].flash[c.address], 0xFF);
        }
    }
    // Covers all three rows, since the fake never resets its maximum.
    EXPECT_LE(board.worst_undeclared_ms, 50u) << "a long wait escaped the stall monitor";
}

TEST_F(PassFixture, ArmVerifyAndAtmelEepromRoundTrip)
{
    uint8_t ack = 0;
    board.esc[0].signature = 0x1F06;
    // Init flash selects ESC 0 and finds mode 4, which verify needs; the commands that follow
    // carry no ESC number and go to the ESC selected here.
    command(0x37, 0, {0}, ack);
    command(0x3B, 0x2000, {1, 2, 3, 4}, ack);
    command(0x40, 0x2000, {1, 2, 3, 4}, ack);
    EXPECT_EQ(ack, 0x00);
    // Only the last byte differs, so the comparison has to reach the end of the data.
    command(0x40, 0x2000, {1, 2, 3, 5}, ack);
    EXPECT_EQ(ack, 0x04) << "verify error";
    command(0x3D, 0, {16}, ack);
    EXPECT_EQ(ack, 0x02) << "no EEPROM on ARM";

    board.esc[1 * 2].signature = 0x9307; // ESC 1 is output 3
    command(0x37, 0, {1}, ack);
    EXPECT_EQ(ack, 0);
    command(0x3E, 0x0010, {9, 8, 7}, ack);
    EXPECT_EQ(ack, 0);
    const Bytes back = command(0x3D, 0x0010, {3}, ack);
    EXPECT_EQ(ack, 0);
    EXPECT_EQ(back, Bytes({9, 8, 7}));
    EXPECT_EQ(board.esc[2].eeprom[0x10], 9);
    command(0x40, 0, {1}, ack);
    EXPECT_EQ(ack, 0x02) << "verify is ARM only";
}

TEST_F(PassFixture, BootloaderFaultsGiveTheirAcknowledgement)
{
    using Fault = EscBootloaderModel::Fault;
    // The first two rows already fail at init; the other three connect and fail only once a read
    // is asked for.
    struct Case {
        uint16_t signature;
        Fault fault;
        uint8_t init_ack, read_ack;
        const char *what;
    } cases[] = {
        {0xE8B2, Fault::SILENT, 0x0F, 0x0F, "silent ESC"},
        {0x1234, Fault::NONE, 0x0F, 0x0F, "unknown signature"},
        {0xE8B2, Fault::BAD_REPLY_CRC, 0x00, 0x0F, "read data with a bad CRC"},
        {0xE8B2, Fault::WRONG_STATUS, 0x00, 0x0F, "status other than 0x30"},
        {0xE8B2, Fault::LATE_STATUS, 0x00, 0x0F, "status after the 2 ms of set address"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        pass.release(false);
        board.esc[0] = EscBootloaderModel();
        board.esc[0].signature = c.signature;
        board.esc[0].fault = c.fault;
        uint8_t ack = 0;
        command(0x37, 0, {0}, ack);
        EXPECT_EQ(ack, c.init_ack);
        const Bytes r = command(0x3A, 0x0100, {16}, ack);
        EXPECT_EQ(ack, c.read_ack);
        // A failed read still carries one parameter, because a count of 0 would announce 256.
        EXPECT_EQ(r.size(), 1u);
    }
}

TEST_F(PassFixture, RequestsTheInterfaceCannotServeAreRefused)
{
    struct Case {
        uint8_t cmd;
        Bytes params;
        uint8_t set_mode; // forced interface mode first (0: none)
        uint8_t ack;
        const char *what;
    } cases[] = {
        {0x37, {2}, 0, 0x08, "init flash of a third ESC on two"},
        {0x35, {7}, 0, 0x08, "reset of a missing ESC"},
        {0x3B, {1, 2}, 3, 0x02, "flash write in mode 3: nothing written"},
        {0x3B, {1, 2}, 0, 0x02, "flash write with no known mode"},
        {0x39, {1}, 2, 0x02, "page erase on Atmel"},
        {0x55, {0}, 0, 0x02, "unknown command"},
        {0x3E, {1}, 1, 0x0F, "EEPROM write on SiLabs"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        uint8_t ack = 0;
        // The session runs on through all rows, so the mode is set anew each time to keep one
        // row's mode out of the next.
        command(0x3F, 0, {c.set_mode}, ack);
        // Counted before the request and compared after it: the right acknowledgement is not
        // enough, the ESC must not have been addressed either.
        const uint32_t frames = board.esc[0].frames;
        const Bytes r = command(c.cmd, 0, c.params, ack);
        EXPECT_EQ(ack, c.ack);
        EXPECT_EQ(board.esc[0].frames, frames) << "nothing reached the ESC";
    }
    uint8_t ack = 0;
    // These three ask about the interface itself and are answered although no ESC was ever
    // initialised in this test.
    EXPECT_EQ(command(0x32, 0, {0}, ack), Bytes({'H', 'L', 'V', 'K'}));
    EXPECT_EQ(command(0x31, 0, {0}, ack), Bytes({107}));
    EXPECT_EQ(command(0x33, 0, {0}, ack), Bytes({0xC8, 0x05}));
}

TEST_F(PassFixture, ConnectionTestReportsOnTheConsole)
{
    struct Case {
        int8_t motor;
        EscBootloaderModel::Fault fault;
        bool armed;
        const char *last;
    } cases[] = {
        {1, EscBootloaderModel::Fault::NONE, false, "ESC: Test PASSED"},
        {1, EscBootloaderModel::Fault::SILENT, false, "ESC: Test FAILED"},
        {3, EscBootloaderModel::Fault::NONE, false, "ESC: bad channel 3"},
        {1, EscBootloaderModel::Fault::NONE, true, "ESC: Test refused, vehicle armed or moving"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.last);
        board.esc[0] = EscBootloaderModel();
        board.esc[0].fault = c.fault;
        board.texts.clear();
        board.is_armed = c.armed;
        const uint32_t frames = board.esc[0].frames;
        // The request counts motors from 1, so 1 is esc[0] and 3 is beyond the two configured.
        // update sets it back to 0 in each case, refused or not, so one request does not start a
        // second test.
        int8_t test = c.motor;
        pass.update(test);
        EXPECT_EQ(test, 0);
        ASSERT_FALSE(board.texts.empty());
        EXPECT_EQ(board.texts.back(), c.last);
        if (c.motor == 1 && !c.armed) {
            EXPECT_EQ(board.texts.front(), "ESC: Running test on channel 1");
        }
        if (c.armed) {
            EXPECT_EQ(board.esc[0].frames, frames) << "the ESC was left alone";
        }
        EXPECT_FALSE(pass.active());
        EXPECT_LE(board.worst_undeclared_ms, 50u);
    }
}

} // namespace

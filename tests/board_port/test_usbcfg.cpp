// The USB serial device as the host model sees it: descriptor bytes, the
// identity strings, line coding, hooks, unplugging, and the string
// template expansion's bounds.
#include "tests/board_port/SerialBench.hpp"

#include "board_port/usbcfg.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using ChibiOS::UARTDriver;
using namespace serial_test;

namespace {

const uint8_t ID[ChibiOS::UNIQUE_ID_BYTES] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};

TEST(UsbSerialDeviceTest, EnumerationReadsTheBoardsDescriptors)
{
    Bench bench;
    UARTDriver usb(0);
    bench.run([&] {
        usb.begin(115200);
        sleep_ms(5);
    });
    ASSERT_TRUE(bench.usb_host.enumerated());
    const std::vector<uint8_t> device = {
        18, 1, 0x10, 0x01, 2, 0, 0, 64, 0x83, 0x04, 0x40, 0x57, 0x00, 0x02, 1, 2, 3, 1};
    EXPECT_EQ(bench.usb_host.device_descriptor(), device);
    const std::vector<uint8_t> config = {
        9, 2, 67, 0, 2, 1, 0, 0xC0, 50,       // configuration
        9, 4, 0, 0, 1, 2, 2, 1, 0,            // communication interface
        5, 0x24, 0x00, 0x10, 0x01,            // CDC header 1.10
        5, 0x24, 0x01, 0x00, 0x01,            // call management
        4, 0x24, 0x02, 0x02,                  // abstract control management
        5, 0x24, 0x06, 0x00, 0x01,            // union
        7, 5, 0x82, 3, 8, 0, 0xFF,            // interrupt IN
        9, 4, 1, 0, 2, 0x0A, 0, 0, 0,         // data interface
        7, 5, 0x01, 2, 64, 0, 0,              // bulk OUT
        7, 5, 0x81, 2, 64, 0, 0,              // bulk IN
    };
    EXPECT_EQ(bench.usb_host.config_descriptor(), config);
    EXPECT_EQ(bench.usb_host.string(0), "0409");
    EXPECT_EQ(bench.usb_host.string(1), "Quessa");
    EXPECT_EQ(bench.usb_host.string(2), "TolvenF405");
    EXPECT_EQ(bench.usb_host.string(3), "000102030405060708090A0B");
}

TEST(UsbSerialDeviceTest, LineCodingIsTheHostsAndInitialiseRunsOnce)
{
    Bench bench;
    UARTDriver usb(0);
    uint32_t before = 0, after = 0, read_back = 0;
    bool set_ok = false;
    bench.run([&] {
        before = ChibiOS::get_usb_baud();
        usb.begin(57600);
        sleep_ms(5);
        set_ok = bench.usb_host.set_line_coding(921600);
        after = usb.get_usb_baud();
        read_back = bench.usb_host.get_line_coding();
        // A second start does nothing: the host keeps its enumeration.
        ChibiOS::usb_initialise();
        sleep_ms(5);
    });
    EXPECT_EQ(before, 38400U);
    EXPECT_TRUE(set_ok);
    EXPECT_EQ(after, 921600U);
    EXPECT_EQ(read_back, 921600U);
    EXPECT_EQ(usb.get_baud_rate(), 57600U);
    EXPECT_EQ(bench.usb_host.enumerations(), 1U);
}

TEST(UsbSerialDeviceTest, UnplugStopsDataAndReplugEnumeratesAgain)
{
    Bench bench;
    UARTDriver usb(0);
    uint32_t available_unplugged = 99;
    bench.run([&] {
        usb.begin(115200);
        sleep_ms(5);
        usb.write("one\n");
        sleep_ms(5);
        bench.usb_host.disconnect();
        sleep_ms(2);
        available_unplugged = usb.available();
        usb.write("two\n"); // waits in the ring while nobody listens
        sleep_ms(5);
        bench.usb_host.reconnect();
        sleep_ms(10);
    });
    EXPECT_EQ(available_unplugged, 0U);
    EXPECT_EQ(bench.usb_host.enumerations(), 2U);
    EXPECT_EQ(bench.usb_out.text, "one\ntwo\n");
}

TEST(UsbSerialDeviceTest, SuspendAndWakeUp)
{
    Bench bench;
    UARTDriver usb(0);
    bench.run([&] {
        usb.begin(115200);
        sleep_ms(5);
        bench.usb_host.suspend();
        usb.write("held\n");
        sleep_ms(5);
        EXPECT_EQ(bench.usb_out.text, "");
        bench.usb_host.wakeup();
        sleep_ms(5);
    });
    EXPECT_EQ(bench.usb_out.text, "held\n");
}

TEST(UsbStringTemplateTest, ExpansionStaysInsideItsBuffer)
{
    const std::string serial = "000102030405060708090A0B";
    const std::string board = "Quessa-TolvenF405";
    struct Case {
        std::string tmpl;
        std::string expected;
    };
    const std::string long_plain(120, 'x');
    const std::string four_serials = "%SERIAL%%SERIAL%%SERIAL%%SERIAL%";
    const Case cases[] = {
        {"%SERIAL%", serial},
        {"%BOARD%", board},
        {"Quessa", "Quessa"},
        {"%BOARD%-%SERIAL%", board + "-" + serial},
        {"%SERIAL%:%SERIAL%", serial + ":" + serial},      // every occurrence is replaced
        {"%BOARD%%BOARD%", board + board},
        {std::string(80, 'a') + "%SERIAL%", std::string(80, 'a') + "%SERIAL%"}, // 96 chars: too long
        {four_serials, four_serials},                      // 4 x 24 = 96 chars would fit...
        {four_serials + "%SERIAL%", four_serials + "%SERIAL%"}, // ...5 x 24 = 120 do not
        {long_plain, std::string(99, 'x')},                // cut to the buffer
        {"", ""},
    };
    for (const Case &c : cases) {
        char out[ChibiOS::USB_STRING_MAX_CHARS + 1 + 8];
        memset(out, 0x5A, sizeof(out));
        ChibiOS::string_substitute(c.tmpl.c_str(), ID, out);
        std::string want = c.expected;
        if (c.tmpl == four_serials) {
            want = serial + serial + serial + serial;
        }
        EXPECT_EQ(std::string(out), want) << c.tmpl;
        for (size_t i = ChibiOS::USB_STRING_MAX_CHARS + 1; i < sizeof(out); i++) {
            ASSERT_EQ(out[i], 0x5A) << "written past the buffer for " << c.tmpl;
        }
    }
    EXPECT_TRUE(ChibiOS::string_contains("ab%SERIAL%", "%SERIAL%"));
    EXPECT_FALSE(ChibiOS::string_contains("ab%SERIAL", "%SERIAL%"));
}

} // namespace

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

// Written out as hex this gives the 24-character serial 000102030405060708090A0B that the template
// rows expect.
const uint8_t ID[ChibiOS::UNIQUE_ID_BYTES] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};

TEST(UsbSerialDeviceTest, EnumerationReadsTheBoardsDescriptors)
{
    Bench bench;
    UARTDriver usb(0);
    bench.run([&] {
        usb.begin(115200);
        // Enumeration runs while the test sleeps, so the descriptors are looked at only after
        // this.
        sleep_ms(5);
    });
    ASSERT_TRUE(bench.usb_host.enumerated());
    // Multi-byte fields are little-endian: 0x10, 0x01 is USB 1.10, and the ids read 0x0483 and
    // 0x5740. The closing 1, 2, 3 are the indices of the strings checked below, followed by the
    // number of configurations.
    const std::vector<uint8_t> device = {18,   1,    0x10, 0x01, 2,    0, 0, 64, 0x83,
                                         0x04, 0x40, 0x57, 0x00, 0x02, 1, 2, 3,  1};
    EXPECT_EQ(bench.usb_host.device_descriptor(), device);
    // The total length in the third and fourth bytes must match what follows: 9+9+5+5+4+5+7+9+7+7
    // = 67. Adding or resizing a descriptor means changing it too, or the host reads the wrong
    // amount.
    const std::vector<uint8_t> config = {
        9, 2,    67,   0,    2,    1,    0,    0xC0, 50, // configuration
        9, 4,    0,    0,    1,    2,    2,    1,    0,  // communication interface
        5, 0x24, 0x00, 0x10, 0x01,                       // CDC header 1.10
        5, 0x24, 0x01, 0x00, 0x01,                       // call management
        4, 0x24, 0x02, 0x02,                             // abstract control management
        5, 0x24, 0x06, 0x00, 0x01,                       // union
        7, 5,    0x82, 3,    8,    0,    0xFF,           // interrupt IN
        9, 4,    1,    0,    2,    0x0A, 0,    0,    0,  // data interface
        7, 5,    0x01, 2,    64,   0,    0,              // bulk OUT
        7, 5,    0x81, 2,    64,   0,    0,              // bulk IN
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
        // Read before begin, so this is the default rate that holds until a host sets one.
        before = ChibiOS::get_usb_baud();
        usb.begin(57600);
        sleep_ms(5);
        // The host's rate becomes the USB rate, but the driver's own get_baud_rate still reports
        // the 57600 passed to begin. The two are kept apart.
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
    // Starts at a value the call shouldn't return, so the 0 expected later has to come from
    // available().
    uint32_t available_unplugged = 99;
    bench.run([&] {
        usb.begin(115200);
        sleep_ms(5);
        usb.write("one\n");
        sleep_ms(5);
        bench.usb_host.disconnect();
        // Gives the device time to notice the unplugging before its state is read.
        sleep_ms(2);
        available_unplugged = usb.available();
        usb.write("two\n"); // waits in the ring while nobody listens
        sleep_ms(5);
        bench.usb_host.reconnect();
        sleep_ms(10);
    });
    EXPECT_EQ(available_unplugged, 0U);
    EXPECT_EQ(bench.usb_host.enumerations(), 2U);
    // Both lines arrive once and in order: the second waited through the gap, and the first wasn't
    // sent again after the new enumeration.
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
        // Written after the suspend, so the text has to stay queued until the wake-up.
        usb.write("held\n");
        sleep_ms(5);
        EXPECT_EQ(bench.usb_out.text, "");
        bench.usb_host.wakeup();
        sleep_ms(5);
    });
    EXPECT_EQ(bench.usb_out.text, "held\n");
}

// A control transfer from the host model, in interrupt context as the
// controller's interrupt would run it on the chip. Waits a millisecond.
bool host_control(Bench &bench, uint8_t rtype, uint8_t request, uint16_t value, uint16_t index,
                  uint8_t *data, size_t *len)
{
    bool ok = false;
    // The event captures ok, data and len by reference. It is due 1 microsecond from now and the
    // sleep lasts 1 ms, so it has run before those references go out of scope.
    HK_HostKernel::schedule_event(HK_HostKernel::now_us() + 1, "usb control", [&] {
        ok = bench.usb_host.control(rtype, request, value, index, data, len);
    });
    sleep_ms(1);
    return ok;
}

// One control request after enumeration, with what a device following the
// USB device framework answers: the data stage, or a stall that changes
// nothing (still configured at address 5 with configuration 1, the line
// coding still the terminal's 115200 baud).
TEST(UsbSerialDeviceTest, ControlRequestsFollowTheDeviceFramework)
{
    struct Case {
        const char *what;
        // In the request type, bit 7 set means data flows to the host. The low bits name the
        // recipient: 0 for the device, 1 for an interface, 2 for an endpoint. 0x20 added to that
        // marks a class request, as used for the line coding.
        uint8_t rtype, request;
        uint16_t value, index;
        std::vector<uint8_t> out; // OUT data stage (its size is wLength)
        uint16_t in_length;       // wLength of an IN request
        bool accepted;
        std::vector<uint8_t> in; // IN data stage expected
    };
    // The rate comes first, in little-endian order: 0x00002580 is 9600. Then follow stop bits,
    // parity and 8 data bits, 7 bytes in all. In the last row of the table 0x0001C200 is 115200.
    const std::vector<uint8_t> coding_9600 = {0x80, 0x25, 0, 0, 0, 0, 8};
    const Case cases[] = {
        {"GET_STATUS device: self-powered", 0x80, 0, 0, 0, {}, 2, true, {1, 0}},
        {"GET_STATUS interface 0", 0x81, 0, 0, 0, {}, 2, true, {0, 0}},
        {"GET_STATUS interface 1", 0x81, 0, 0, 1, {}, 2, true, {0, 0}},
        {"GET_STATUS interface 2 does not exist", 0x81, 0, 0, 2, {}, 2, false, {}},
        {"GET_STATUS endpoint 0x81", 0x82, 0, 0, 0x81, {}, 2, true, {0, 0}},
        {"GET_STATUS endpoint 0x83 does not exist", 0x82, 0, 0, 0x83, {}, 2, false, {}},
        {"CLEAR_FEATURE(ENDPOINT_HALT) 0x81", 0x02, 1, 0, 0x81, {}, 0, true, {}},
        {"CLEAR_FEATURE(ENDPOINT_HALT) 0x01", 0x02, 1, 0, 0x01, {}, 0, true, {}},
        {"CLEAR_FEATURE(DEVICE_REMOTE_WAKEUP)", 0x00, 1, 1, 0, {}, 0, false, {}},
        {"GET_INTERFACE 0", 0x81, 10, 0, 0, {}, 1, true, {0}},
        {"GET_INTERFACE 1", 0x81, 10, 0, 1, {}, 1, true, {0}},
        {"GET_INTERFACE 3 does not exist", 0x81, 10, 0, 3, {}, 1, false, {}},
        {"GET_CONFIGURATION", 0x80, 8, 0, 0, {}, 1, true, {1}},
        {"SET_CONFIGURATION 7 does not exist", 0x00, 9, 7, 0, {}, 0, false, {}},
        {"SET_ADDRESS 200 is out of range", 0x00, 5, 200, 0, {}, 0, false, {}},
        {"SET_LINE_CODING of 4 bytes", 0x21, 0x20, 0, 0, {0x80, 0x25, 0, 0}, 0, false, {}},
        {"SET_LINE_CODING of 8 bytes",
         0x21,
         0x20,
         0,
         0,
         {0x80, 0x25, 0, 0, 0, 0, 8, 0},
         0,
         false,
         {}},
        {"SET_LINE_CODING to an endpoint", 0x22, 0x20, 0, 0, coding_9600, 0, false, {}},
        {"GET_LINE_CODING from an endpoint", 0xA2, 0x21, 0, 0, {}, 7, false, {}},
        {"GET_LINE_CODING", 0xA1, 0x21, 0, 0, {}, 7, true, {0x00, 0xC2, 0x01, 0, 0, 0, 8}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Each row gets its own device and host, so a request that changes state can't affect the
        // next row.
        Bench bench;
        UARTDriver usb(0);
        bool accepted = false;
        std::vector<uint8_t> in;
        uint32_t baud = 0;
        bool active = false;
        uint8_t address = 0, configuration = 0;
        bench.run([&] {
            usb.begin(115200);
            sleep_ms(5);
            std::vector<uint8_t> data = c.out;
            // With an OUT stage its own size is the transfer length; otherwise the buffer is sized
            // to what the host asks for, which may be 0.
            data.resize(c.out.empty() ? c.in_length : c.out.size());
            size_t len = data.size();
            accepted = host_control(bench, c.rtype, c.request, c.value, c.index, data.data(), &len);
            // Only an accepted IN request has returned data. len then holds the number of bytes
            // that really came, which may be fewer than were asked for.
            if (accepted && (c.rtype & 0x80) != 0) {
                in.assign(data.begin(), data.begin() + long(len));
            }
            sleep_ms(2);
            baud = ChibiOS::get_usb_baud();
            active = ChibiOS::usb_active();
            // Taken from the driver's state while the kernel is still running; the checks after
            // the run apply to accepted and refused requests alike.
            address = USBD1.address;
            configuration = USBD1.configuration;
        });
        EXPECT_EQ(accepted, c.accepted);
        EXPECT_EQ(in, c.in);
        EXPECT_EQ(baud, 115200U);
        EXPECT_TRUE(active);
        EXPECT_EQ(address, 5U);
        EXPECT_EQ(configuration, 1U);
    }
}

TEST(UsbSerialDeviceTest, HaltedEndpointReportsAndStopsUntilCleared)
{
    Bench bench;
    UARTDriver usb(0);
    std::vector<uint8_t> halted_status, cleared_status;
    std::string while_halted;
    bench.run([&] {
        usb.begin(115200);
        sleep_ms(5);
        size_t len = 0;
        // Request 3 with value 0 halts endpoint 0x81, the bulk IN one that carries the port's
        // output. A failed ASSERT inside the lambda leaves just the lambda, so the checks after
        // the run still execute.
        ASSERT_TRUE(host_control(bench, 0x02, 3, 0, 0x81, nullptr, &len)); // SET_FEATURE
        // Filled with 9s so that the expected 1, 0 can't be left over from the initial value.
        uint8_t status[2] = {9, 9};
        len = 2;
        ASSERT_TRUE(host_control(bench, 0x82, 0, 0, 0x81, status, &len));
        halted_status.assign(status, status + 2);
        usb.write("wait\n");
        sleep_ms(5);
        // A copy taken now, because the same text is delivered once the halt is cleared.
        while_halted = bench.usb_out.text;
        len = 0;
        ASSERT_TRUE(host_control(bench, 0x02, 1, 0, 0x81, nullptr, &len)); // CLEAR_FEATURE
        // len is both input and output, so it is set again before each transfer.
        len = 2;
        ASSERT_TRUE(host_control(bench, 0x82, 0, 0, 0x81, status, &len));
        cleared_status.assign(status, status + 2);
        sleep_ms(5);
    });
    EXPECT_EQ(halted_status, (std::vector<uint8_t>{1, 0}));
    EXPECT_EQ(while_halted, "");
    EXPECT_EQ(cleared_status, (std::vector<uint8_t>{0, 0}));
    EXPECT_EQ(bench.usb_out.text, "wait\n");
}

TEST(UsbSerialDeviceTest, NewAddressWhileConfiguredTellsTheSerialPort)
{
    Bench bench;
    UARTDriver usb(0);
    // Both results start at values opposite to those expected, so the test can't pass without them
    // being read.
    bool active_after = true;
    uint8_t configuration = 9;
    bench.run([&] {
        usb.begin(115200);
        sleep_ms(5);
        size_t len = 0;
        // A new address takes a configured device back to the addressed state: the configuration
        // drops to 0, and the serial port must stop reporting itself active until a host
        // configures it again.
        ASSERT_TRUE(host_control(bench, 0x00, 5, 7, 0, nullptr, &len)); // SET_ADDRESS 7
        active_after = ChibiOS::usb_active();
        configuration = USBD1.configuration;
    });
    EXPECT_FALSE(active_after);
    EXPECT_EQ(configuration, 0U);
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
    // The limit is 99 characters, as the plain row of 120 shows. An expansion that would go over
    // it isn't cut but leaves the template as it was: 80 + 24 = 104 is too long, while two serials
    // and a colon make 49 and fit.
    const Case cases[] = {
        {"%SERIAL%", serial},
        {"%BOARD%", board},
        {"Quessa", "Quessa"},
        {"%BOARD%-%SERIAL%", board + "-" + serial},
        {"%SERIAL%:%SERIAL%", serial + ":" + serial}, // every occurrence is replaced
        {"%BOARD%%BOARD%", board + board},
        {std::string(80, 'a') + "%SERIAL%",
         std::string(80, 'a') + "%SERIAL%"},                    // 96 chars: too long
        {four_serials, four_serials},                           // 4 x 24 = 96 chars would fit...
        {four_serials + "%SERIAL%", four_serials + "%SERIAL%"}, // ...5 x 24 = 120 do not
        {long_plain, std::string(99, 'x')},                     // cut to the buffer
        {"", ""},
    };
    for (const Case &c : cases) {
        // Room for the longest string and its terminator, plus 8 guard bytes that must keep their
        // 0x5A.
        char out[ChibiOS::USB_STRING_MAX_CHARS + 1 + 8];
        memset(out, 0x5A, sizeof(out));
        ChibiOS::string_substitute(c.tmpl.c_str(), ID, out);
        std::string want = c.expected;
        // The table lists this template unexpanded, but its 96 characters are within the limit, so
        // the expected text is put right here.
        if (c.tmpl == four_serials) {
            want = serial + serial + serial + serial;
        }
        EXPECT_EQ(std::string(out), want) << c.tmpl;
        // The guard starts just past the terminator's last possible place, so even a single byte
        // written too far is caught.
        for (size_t i = ChibiOS::USB_STRING_MAX_CHARS + 1; i < sizeof(out); i++) {
            ASSERT_EQ(out[i], 0x5A) << "written past the buffer for " << c.tmpl;
        }
    }
    EXPECT_TRUE(ChibiOS::string_contains("ab%SERIAL%", "%SERIAL%"));
    // Without the closing percent sign the placeholder is incomplete and must not count as a
    // match.
    EXPECT_FALSE(ChibiOS::string_contains("ab%SERIAL", "%SERIAL%"));
}

} // namespace

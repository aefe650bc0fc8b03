// A simulated board for the serial-port tests: the USART models on the
// three USARTs, the USB host model on the USB device, a recorder of pad
// requests, and a kernel run with a main function.
#pragma once

#include "board_port/UARTDriver.hpp"
#include "board_port/usbcfg.hpp"
#include "platform/kernel/host/HK_HostKernel.hpp"
#include "platform/usb/HK_USBDriver.hpp"
#include "sim/board/UsartModel.hpp"
#include "sim/board/UsbHostModel.hpp"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace serial_test {

// Pad requests in order, as "pull B11 1" or "out B1 0".
inline std::vector<std::string> &pad_log()
{
    static std::vector<std::string> log;
    return log;
}

inline std::string line_name(uint16_t line)
{
    return std::string(1, char('A' + (line >> 4))) + std::to_string(line & 0xF);
}

// Level every pad reads (the CTS line in the flow-control tests).
inline uint8_t &pad_level()
{
    static uint8_t level = 0;
    return level;
}

inline void install_recording_pads()
{
    pad_log().clear();
    pad_level() = 0;
    ChibiOS::UARTDriver::PadOps ops = {};
    ops.set_pull = [](uint16_t l, uint8_t pull) {
        pad_log().push_back("pull " + line_name(l) + " " + std::to_string(pull));
    };
    ops.set_output = [](uint16_t l, bool high) {
        pad_log().push_back("out " + line_name(l) + " " + (high ? "1" : "0"));
    };
    ops.read = [](uint16_t) { return pad_level(); };
    ops.set_input = [](uint16_t l) { pad_log().push_back("in " + line_name(l)); };
    ChibiOS::UARTDriver::set_pad_ops(ops);
}

// Clears the board's shared serial state before the models attach.
struct SerialReset {
    SerialReset()
    {
        ChibiOS::UARTDriver::reset_for_test();
        install_recording_pads();
    }
};

// Bytes leaving a port, with the virtual time each left.
struct Capture {
    std::string text;
    std::vector<uint64_t> at_us;
    void add(const uint8_t *d, size_t n)
    {
        for (size_t i = 0; i < n; i++) {
            text += char(d[i]);
            at_us.push_back(HK_HostKernel::now_us());
        }
    }
};

struct Bench {
    SerialReset reset;
    sim::UsartModel usart6{&SD6};
    sim::UsartModel usart3{&SD3};
    sim::UsartModel usart1{&SD1};
    sim::UsbHostModel usb_host{&USBD1};
    Capture out6, out3, out1, usb_out;

    Bench()
    {
        usart6.set_tx_sink([this](const uint8_t *d, size_t n) { out6.add(d, n); });
        usart3.set_tx_sink([this](const uint8_t *d, size_t n) { out3.add(d, n); });
        usart1.set_tx_sink([this](const uint8_t *d, size_t n) { out1.add(d, n); });
        usb_host.set_in_sink([this](const uint8_t *d, size_t n) { usb_out.add(d, n); });
    }

    // Runs body on the main thread (priority 180, as the board's main loop)
    // with the USB host's frames running; at most limit_us of virtual time.
    HK_HostKernel::RunResult run(const std::function<void()> &body,
                                 uint64_t limit_us = 5 * 1000 * 1000)
    {
        HK_HostKernel::Options opts;
        opts.duration_us = limit_us;
        opts.main_prio = 180;
        return HK_HostKernel::run(opts, [&] {
            // The start-up builds the USB strings before anything opens a port.
            const uint8_t id[ChibiOS::UNIQUE_ID_BYTES] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
            ChibiOS::setup_usb_strings(id);
            usb_host.start();
            body();
        });
    }
};

// Sleeps ms milliseconds of virtual time.
inline void sleep_ms(uint32_t ms)
{
    chThdSleepMilliseconds(ms);
}

} // namespace serial_test

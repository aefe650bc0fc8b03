// Test helpers for the board's bus, pin, analog, RC input and CAN drivers:
// board services that record what the drivers ask of them, the simulated
// pads reset between tests, and a run on the simulated CPU.
#pragma once

#include "board_port/PortServices.hpp"
#include "board_port/Shared_DMA.hpp"
#include "core/internal_error/HK_InternalError.hpp"
#include "platform/kernel/host/HK_HostKernel.hpp"
#include "platform/stm32/Adc.hpp"
#include "platform/stm32/I2cMaster.hpp"
#include "platform/stm32/SpiMaster.hpp"
#include "platform/stm32/host/PadHardware.hpp"

#include <functional>
#include <string>
#include <vector>

namespace hk_test {

class RecordingServices : public ChibiOS::PortServices {
public:
    struct Text {
        uint8_t severity;
        std::string text;
    };

    void console(const char *text) override { console_text += text; }
    void send_text(uint8_t severity, const char *text) override
    {
        texts.push_back({severity, text});
    }
    void can_log(const char *text) override { can_lines.push_back(text); }
    bool in_expected_delay() override { return expected_delay; }
    bool soft_armed() override { return armed; }
    void count_spi_transfer() override { spi_transfers++; }
    void count_i2c_transfer() override { i2c_transfers++; }
    void add_i2c_isr_count(uint32_t n) override { i2c_isrs += n; }
    bool output_is_gpio(uint8_t output) override
    {
        return output < 32 && (gpio_outputs >> output) & 1u;
    }
    bool usb_connected() override { return usb; }
    uint8_t alt_config() override { return alt; }
    void panic(const char *text) override { panics.push_back(text); }

    std::string console_text;
    std::vector<Text> texts;
    std::vector<std::string> can_lines;
    std::vector<std::string> panics;
    bool expected_delay = false;
    bool armed = false;
    uint32_t spi_transfers = 0;
    uint32_t i2c_transfers = 0;
    uint32_t i2c_isrs = 0;
    uint32_t gpio_outputs = 0; // bit n: output n has the GPIO function
    uint8_t alt = 0;
    bool usb = false;
};

// Fresh pads and peripheral drivers; construct before the simulated chips.
struct FreshBoard {
    FreshBoard()
    {
        stm32::PadHardware::reset();
        stm32::spiInit();
        stm32::i2cInit();
        stm32::adcInit();
        ChibiOS::Shared_DMA::init();
    }
};

// Runs body in the main kernel thread until it returns.
inline void run_on_board(const std::function<void()> &body)
{
    HK_HostKernel::Options opts;
    HK_HostKernel::run(opts, body);
}

inline bool internal_error_set(HK_InternalError::error_t e)
{
    return (HK::internalerror().errors() & uint32_t(e)) != 0;
}

} // namespace hk_test

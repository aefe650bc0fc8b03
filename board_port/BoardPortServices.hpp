// ChibiOS::BoardPortServices: the PortServices of the board's bus, pin,
// analog, RC input and CAN drivers, over the HAL object: the console, the
// vehicle's status-text channel (BoardServices), the scheduler's
// expected-delay flag, the armed flag and the persistent bus counters kept
// in ChibiOS::Util, and the system's panic stop.
//
// The USB flag is the USB driver's and the alternative pin configuration
// the board settings' (ChibiOS::BoardSettings). CAN log lines go to the
// CAN text log installed in ChibiOS::CANLogSink (nowhere without one).
//
// It reads `hal` only when called, so it may be built with the HAL object.
#pragma once

#include "board_port/BoardServices.hpp"
#include "board_port/PortServices.hpp"
#include "hal/Util.hpp"

namespace ChibiOS {

class Scheduler;

class BoardPortServices : public PortServices {
public:
    // scheduler (for the vehicle's services) and util (the persistent
    // counters) are borrowed and live until power-off.
    BoardPortServices(Scheduler &scheduler, HK_HAL::Util &util) : _scheduler(scheduler), _util(util)
    {
    }

    void console(const char *text) override;
    void send_text(uint8_t severity, const char *text) override;
    void can_log(const char *text) override;
    bool in_expected_delay() override;
    bool soft_armed() override { return _util.get_soft_armed(); }
    void count_spi_transfer() override { _util.persistent_data.spi_count++; }
    void count_i2c_transfer() override { _util.persistent_data.i2c_count++; }
    void add_i2c_isr_count(uint32_t n) override { _util.persistent_data.i2c_isr_count += n; }
    // From the vehicle's output functions (BoardServices).
    bool output_is_gpio(uint8_t output) override;
    bool usb_connected() override;
    // BRD_ALT_CONFIG from the board's settings; 0 without them.
    uint8_t alt_config() override;
    void panic(const char *text) override;

private:
    Scheduler &_scheduler;
    HK_HAL::Util &_util;
};

} // namespace ChibiOS

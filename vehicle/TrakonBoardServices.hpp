#pragma once
// TrakonBoardServices: the board's services (ChibiOS::BoardServices)
// answered from the vehicle: board parameters present, BRD_OPTIONS, the
// output functions and GPIO use the drivers read at start-up, texts to the
// ground station (through the link, else one console line), the board
// monitor's records into the vehicle's log, the SD card's remounts, the
// scheduler's task report, and the board's RC input driver ticked on the
// rcin thread with the RC protocol front end as its decoder.
//
// The firmware's entry builds one beside the vehicle (borrowed, outlives
// it) and hands it to the board before the board runs: install() puts the
// RC decoder in place. Calls come from the board's threads as
// ChibiOS::BoardServices documents.

#include "board_port/BoardServices.hpp"
#include "io/rc/HK_RCInputDecoder.hpp"

class Trakon;

class TrakonBoardServices : public ChibiOS::BoardServices {
public:
    explicit TrakonBoardServices(Trakon &vehicle) : _v(vehicle) {}

    // Before the board runs: the RC decoder of the board's RC input.
    void install();

    bool board_config_exists() override { return true; }
    uint32_t board_options() override;
    void send_text(uint8_t severity, const char *text) override;
    bool logger_exists() override;
    void write_mon(const MonRecord &rec) override;
    void write_wdog(const WdogRecord &rec) override;
    void write_dlck(const DlckRecord &rec) override;
    void write_stak(const StakRecord &rec) override;
    void stop_logging() override;
    void task_info(ExpandingString &str) override;
    void retry_mount() override;
    void unmount_all() override;
    bool output_is_gpio(uint8_t chan) override;
    uint16_t output_function(uint8_t chan) override;
    void rcin_timer_tick() override;

private:
    Trakon &_v;
    HK_RCInputDecoder _rc_decoder;
};

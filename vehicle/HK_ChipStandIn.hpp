#pragma once
// HK_ChipStandIn: what the chip image runs until the control subsystem's
// vehicle exists: HK_StandInVehicle with the board's services. Texts for
// the ground station go to the console, one line each, until the
// ground-station link exists; the board monitor's records go into the
// vehicle's log and the SD card is remounted while disarmed. It is the
// chip's counterpart of the simulator's stand-in, without the simulator's
// stall switch.
//
// When the board profile asks for it (hk_board_reports_loop_cost(); the
// emulated board does), the main loop's cost is printed once, 1 s into the
// loop, from the scheduler's own load figure (the PM record's):
// "Main loop: U us of P us per loop (load L per mille, R Hz)".
#include "board_port/BoardServices.hpp"
#include "board_port/Semaphore.hpp"
#include "hal/HAL.hpp"
#include "vehicle/HK_StandInVehicle.hpp"

#include <cstdint>

class HK_ChipStandIn : public HK_HAL::HAL::Callbacks, public ChibiOS::BoardServices {
public:
    HK_ChipStandIn() = default;

    void setup() override;
    void loop() override;

    bool board_config_exists() override { return true; }
    uint32_t board_options() override { return uint32_t(_vehicle.board_config._options.get()); }
    void send_text(uint8_t severity, const char *text) override;
    bool logger_exists() override { return _vehicle.logger.logging_present(); }
    void write_mon(const MonRecord &rec) override;
    void write_wdog(const WdogRecord &rec) override;
    void write_dlck(const DlckRecord &rec) override;
    void write_stak(const StakRecord &rec) override;
    void stop_logging() override { _vehicle.logger.StopLogging(); }
    void retry_mount() override;
    void unmount_all() override;

private:
    struct Neighbours : HK_VehicleServices {
        void setup_sketch_defaults() override;
        bool check_var_info() override;
        void flush_parameters() override;
        void invalidate_parameter_count() override;
        bool sd_slowdown_set() override;
        void remount_sdcard() override;
        void init_safety() override;
        // The AHRS's roll and pitch, for the display queries.
        void ahrs_roll_pitch_rad(float &roll_rad, float &pitch_rad) const override;
        void notify_update() override;        // notification
        void notify_set_rebooting() override; // notification
        void vtx_init() override;             // notification: video transmitter
        void vtx_update() override;
    };
    Neighbours _vehicle_services;
    ChibiOS::Semaphore _scheduler_semaphore;
    ChibiOS::Semaphore _param_semaphore;
    ChibiOS::Semaphore _param_write_semaphore;
    HK_StandInVehicle _vehicle{_vehicle_services, &_scheduler_semaphore};
    uint32_t _loop_start_ms = 0;
    bool _cost_reported = false;
};

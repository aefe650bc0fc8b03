// StandInVehicle: what halvark-sim runs on the board until the control
// subsystem's vehicle exists: the vehicle base with its own stand-in
// (HK_StandInVehicle, no neighbours), wrapped so that setup() first prints
// the boot and the last reset's cause (and, after a watchdog reset, what
// the previous run left in the persistent data). The base paces loop().
//
// For trying the reset path, stall_after_s > 0 makes loop() stop returning
// once that much virtual time has passed (never after a watchdog reset, so
// the board comes back and stays up): the watchdog then resets the board.
//
// Its vehicle services are the parameter system's start-up calls (header
// check and defaults, table check, flush, count refresh) and the SD card's
// remount at a stored bus slowdown; the parameter
// queue and record writes are locked by board semaphores of its own.
//
// Its BoardServices: board parameters present, BRD_OPTIONS the stand-in's,
// texts to the ground station printed on the console (the vehicle base's
// texts as well, through the status-text sink), the board monitor's records
// into the vehicle's log, and the SD card remounted while disarmed. The
// base's scheduler semaphore is a board semaphore of its own.
#pragma once

#include "board_port/BoardServices.hpp"
#include "core/mainloop/HK_BoardConfig.hpp"
#include "board_port/Semaphore.hpp"
#include "filesystem/HK_Filesystem.hpp"
#include "hal/HAL.hpp"
#include "vehicle/HK_StandInVehicle.hpp"

#include <cstdint>

namespace sim {

class StandInVehicle : public HK_HAL::HAL::Callbacks, public ChibiOS::BoardServices {
public:
    explicit StandInVehicle(float stall_after_s) : _stall_after_s(stall_after_s) {}

    // Parameter defaults text (borrowed, kept for the run); see
    // HK_StandInVehicle::set_param_defaults.
    void set_param_defaults(const char *text, int32_t length) { _vehicle.set_param_defaults(text, length); }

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
    void task_info(ExpandingString &str) override { _vehicle.scheduler.task_info(str); }
    void retry_mount() override;
    void unmount_all() override;

private:
    struct NoNeighbours : HK_VehicleServices {
        void setup_sketch_defaults() override { HK_Param::setup_sketch_defaults(); }
        bool check_var_info() override { return HK_Param::var_info_valid(); }
        void flush_parameters() override { HK_Param::flush(); }
        void invalidate_parameter_count() override { HK_Param::invalidate_count(); }
        // The card mounted before the parameters loaded (for the storage
        // backup) is mounted again at the stored SD bus slowdown.
        bool sd_slowdown_set() override
        {
            const HK_BoardConfig *board = HK::boardConfig();
            return board != nullptr && board->_sd_slowdown.get() != 0;
        }
        void remount_sdcard() override
        {
            HK::FS().unmount();
            (void)HK::FS().retry_mount();
        }
        // ---- ground-station link
        void gcs_init() override { with_gcs([](GCS &g) { g.init(); }); }
        void gcs_setup_console() override { with_gcs([](GCS &g) { g.setup_console(); }); }
        void gcs_update_receive() override { with_gcs([](GCS &g) { g.update_receive(); }); }
        void gcs_update_send() override { with_gcs([](GCS &g) { g.update_send(); }); }
        void gcs_send_message(uint8_t id) override
        {
            if (GCS *g = gcs_ptr()) {
                g->send_message(id);
            }
        }
        template <typename F> static void with_gcs(F f)
        {
            if (GCS *g = gcs_ptr()) {
                f(*g);
            }
        }
        // ---- end ground-station link
        // The safety switch's start state, on the first loop.
        void init_safety() override
        {
            if (HK_BoardConfig *board = HK::boardConfig()) {
                board->init_safety();
            }
        }
    };
    NoNeighbours _vehicle_services;
    ChibiOS::Semaphore _scheduler_semaphore;
    ChibiOS::Semaphore _param_semaphore;
    ChibiOS::Semaphore _param_write_semaphore;
    HK_StandInVehicle _vehicle{_vehicle_services, &_scheduler_semaphore};
    float _stall_after_s;
    bool _stall_allowed = false;
};

} // namespace sim

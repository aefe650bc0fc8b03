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
// It installs the RC protocol front end as the decoder of the board's RC
// input driver (hal.rcin) and ticks that driver on the rcin thread.
//
// Its BoardServices: board parameters present, BRD_OPTIONS the stand-in's,
// the output functions the board's drivers read from the vehicle's outputs,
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
#include "io/rc/HK_RCInputDecoder.hpp"
#include "vehicle/HK_StandInVehicle.hpp"

#include <cstdint>

namespace sim {

class StandInVehicle : public HK_HAL::HAL::Callbacks, public ChibiOS::BoardServices {
public:
    explicit StandInVehicle(float stall_after_s) : _stall_after_s(stall_after_s)
    {
        _vehicle_services.outputs = &_vehicle.outputs; // outputs
    }

    // What a disarm and a power-down leave behind when the simulator
    // stops: the logs written out to a whole record and closed, the card
    // unmounted. Thread context; blocks for the card writes.
    void power_down();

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
    // --- outputs: the board's drivers read the output functions ---
    bool output_is_gpio(uint8_t chan) override { return _vehicle.outputs.output_is_gpio(chan); }
    uint16_t output_function(uint8_t chan) override
    {
        return _vehicle.outputs.output_function(chan);
    }
    // --- end outputs ---
    // The board's RC input driver, every millisecond on the rcin thread.
    void rcin_timer_tick() override;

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
        // --- outputs: output channels, ESC telemetry and the mixer ---
        HK_StandInOutputs *outputs = nullptr;
        void srv_init() override
        {
            HK_Vehicle *v = HK::vehicle();
            outputs->srv_init(v != nullptr ? v->scheduler.loop_rate_hz() : 0);
        }
        void zero_rc_outputs() override { outputs->srv.zero_rc_outputs(); }
        void esc_telem_update() override { outputs->esc_telem.update(); }
        uint8_t esc_motor_frequencies_hz(uint8_t num_freqs, float *freqs_hz) override
        {
            return outputs->esc_motor_frequencies_hz(num_freqs, freqs_hz);
        }
        float esc_average_motor_rpm() override { return outputs->esc_average_motor_rpm(); }
        bool motors_throttle_pct(float &throttle_pct) override
        {
            return outputs->motors_throttle_pct(throttle_pct);
        }
        // --- end outputs ---
        // The attitude for the vehicle base's display queries.
        void ahrs_roll_pitch_rad(float &roll_rad, float &pitch_rad) const override
        {
            const HK_AHRS *ahrs = HK_AHRS::get_singleton();
            roll_rad = ahrs != nullptr ? ahrs->roll : 0.0f;
            pitch_rad = ahrs != nullptr ? ahrs->pitch : 0.0f;
        }
        // The inertial sensors' notch sets, for frequency tracking.
        HK_NotchTarget *harmonic_notch(uint8_t i) override
        {
            HK_InertialSensor *ins = HK_InertialSensor::get_singleton();
            return ins != nullptr && i < HK_InertialSensor::NUM_NOTCHES ? &ins->harmonic_notch(i)
                                                                        : nullptr;
        }
        // The RPM sensors' speeds, for a notch tracking them.
        bool rpm_reading(uint8_t instance, float &rpm) override
        {
            const HK_RPM *r = HK_RPM::get_singleton();
            return r != nullptr && r->get_rpm(instance, rpm);
        }
        // The six-position accel calibration's upkeep.
        void accel_cal_update() override
        {
            if (HK_InertialSensor *ins = HK_InertialSensor::get_singleton()) {
                ins->acal_update();
            }
        }
        // ---- ground-station link
        void gcs_init() override
        {
            with_gcs([](GCS &g) { g.init(); });
        }
        void gcs_setup_console() override
        {
            with_gcs([](GCS &g) { g.setup_console(); });
        }
        void gcs_update_receive() override
        {
            with_gcs([](GCS &g) { g.update_receive(); });
        }
        void gcs_update_send() override
        {
            with_gcs([](GCS &g) { g.update_send(); });
        }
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
        // ---- notification
        void notify_update() override
        {
            if (HK_Notify *n = HK::notify()) {
                n->update();
            }
        }
        void notify_set_rebooting() override { HK_Notify::flags.firmware_update = 1; }
        void vtx_init() override
        {
            if (HK_VideoTX *v = HK::vtx()) {
                v->init();
            }
        }
        void vtx_update() override
        {
            if (HK_VideoTX *v = HK::vtx()) {
                v->update(HK_Notify::flags.armed != 0);
            }
        }
        // ---- end notification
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
    // hal.rcin decodes through the RC protocol front end.
    HK_RCInputDecoder _rc_decoder;
    float _stall_after_s;
    bool _stall_allowed = false;
};

} // namespace sim

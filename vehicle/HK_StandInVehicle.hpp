#pragma once
// HK_StandInVehicle: the smallest vehicle that lets the real vehicle base
// run until the vehicle object of the control subsystem exists. Its task
// table is empty (the base's common tasks still run), it has no modes
// beyond 0 and starts only the usage statistics. It owns the parameter
// registry: its top-level table holds the format version (key 0) and the
// base's services as groups, and load_parameters() checks the stored
// format version (a different or missing one erases storage) before
// loading every stored value. Neighbours it lacks are the no-op defaults of
// HK_VehicleServices; the loop is paced by the base's HK_LoopPacer until an
// inertial sensor installs itself as the scheduler's sample source.
//
// The control subsystem's vehicle object replaces this class; nothing in
// the base refers to it.

#include "core/mainloop/HK_Stats.hpp"
#include "core/mainloop/HK_Vehicle.hpp"
#include "core/mainloop/HK_VehicleServices.hpp"
#include "core/param/HK_Param.hpp"
#include "core/param/HK_ParamT.hpp"

class HK_StandInVehicle : public HK_Vehicle
{
public:
    // services: the neighbours (borrowed); scheduler_sem as for HK_Vehicle.
    explicit HK_StandInVehicle(HK_VehicleServices &services,
                               HK_HAL::Semaphore *scheduler_sem = nullptr)
        : HK_Vehicle(services, scheduler_sem)
    {
    }

    bool set_mode(uint8_t mode, ModeReason reason) override;
    uint8_t get_mode() const override { return _mode; }
    // An empty table; the PM record is never enabled.
    void get_scheduler_tasks(const HK_Scheduler::Task *&tasks, uint8_t &task_count,
                             uint32_t &log_bit) override;

    HK_Stats stats;
    // FORMAT_VERSION: the layout of the stored parameters; a store holding
    // another value is erased at start-up.
    HK_Int16 format_version;
    static constexpr int16_t PARAM_FORMAT_VERSION = 16;

protected:
    void init_halvark() override { stats.init(); }
    // Start-up, main thread: makes the parameter area the HAL's store when
    // none is set, checks the format version (erasing every storage area
    // and saving the current version when it differs or is missing), makes
    // the current version its default and loads every stored value.
    void load_parameters() override;

private:
    static constexpr uint8_t NUM_TOP_PARAMS = 5;
    // Top-level keys; stored records carry them, so they never change.
    static constexpr uint16_t KEY_FORMAT_VERSION = 0;
    static constexpr uint16_t KEY_SCHEDULER = 1;
    static constexpr uint16_t KEY_SERIAL = 2;
    static constexpr uint16_t KEY_STATS = 3;
    static constexpr uint16_t KEY_VEHICLE_BASE = 4;

    uint8_t _mode = 0;
    const HK_Param::Info _var_info[NUM_TOP_PARAMS + 1] = {
        {"FORMAT_VERSION", &format_version, {0.0f}, 0, KEY_FORMAT_VERSION, HK_PARAM_INT16},
        {"SCHED_", &scheduler, {HK_Scheduler::var_info}, 0, KEY_SCHEDULER, HK_PARAM_GROUP},
        {"SERIAL", &serial_manager, {HK_SerialManager::var_info}, 0, KEY_SERIAL, HK_PARAM_GROUP},
        {"STAT", &stats, {HK_Stats::var_info}, 0, KEY_STATS, HK_PARAM_GROUP},
        {"", static_cast<HK_Vehicle *>(this), {HK_Vehicle::var_info}, 0, KEY_VEHICLE_BASE,
         HK_PARAM_GROUP},
        {"", nullptr, {0.0f}, 0, 0, HK_PARAM_NONE},
    };
    // The registry; built after the table it reads.
    HK_Param _params{_var_info};
};

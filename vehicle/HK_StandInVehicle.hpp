#pragma once
// HK_StandInVehicle: the smallest vehicle that lets the real vehicle base
// run until the vehicle object of the control subsystem exists. Its task
// table is empty (the base's common tasks still run), it has no modes
// beyond 0, loads no parameters of its own and starts only the usage
// statistics. Neighbours it lacks are the no-op defaults of
// HK_VehicleServices; the loop is paced by the base's HK_LoopPacer until an
// inertial sensor installs itself as the scheduler's sample source.
//
// The control subsystem's vehicle object replaces this class; nothing in
// the base refers to it.

#include "core/mainloop/HK_Stats.hpp"
#include "core/mainloop/HK_Vehicle.hpp"
#include "core/mainloop/HK_VehicleServices.hpp"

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

protected:
    void init_halvark() override { stats.init(); }
    void load_parameters() override {}

private:
    uint8_t _mode = 0;
};

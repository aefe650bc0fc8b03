/*
 * Filters the fault list down to entries whose device is "world", then has kernel events switch
 * them on and off. The constructor filters, start() schedules, and the events call the static
 * apply(), which uses only its arguments.
 */
#include "sim/world/WorldFaults.hpp"

#include "platform/kernel/host/HK_HostKernel.hpp"

namespace sim {

WorldFaults::WorldFaults(const std::vector<DeviceFault> &faults)
{
    for (const DeviceFault &f : faults) {
        if (f.device == "world") {
            _faults.push_back(f);
        }
    }
}

void WorldFaults::apply(World &world, const DeviceFault &fault, bool on)
{
    // Editing a copy of the present config keeps the wind when a current fault changes, and the
    // reverse.
    EnvironmentConfig env = world.environment().config();
    const char *error = nullptr;
    switch (fault.kind) {
    case DeviceFault::Kind::COLLISION:
        world.set_collision(on);
        break;
    case DeviceFault::Kind::SLIP:
        (void)world.set_wheel_slip(on ? fault.factor : 0.0);
        break;
    case DeviceFault::Kind::CURRENT:
        env.current_north_m_s = on ? fault.factor : 0.0;
        env.current_east_m_s = 0.0;
        (void)world.environment().configure(env, error);
        break;
    case DeviceFault::Kind::WIND:
        env.wind_speed_m_s = on ? fault.factor : 0.0;
        env.wind_from_deg = 0.0;
        (void)world.environment().configure(env, error);
        break;
    default:
        break;
    }
}

void WorldFaults::start(World &world)
{
    for (const DeviceFault &f : _faults) {
        World *w = &world;
        // The events outlive this loop, so they capture a copy of the fault.
        const DeviceFault fault = f;
        (void)HK_HostKernel::schedule_event(f.start_us, "world fault",
                                            [w, fault] { apply(*w, fault, true); });
        // Zero duration schedules no end event; start_us 2000000 with duration_us 500000 ends at
        // 2500000.
        if (f.duration_us != 0) {
            (void)HK_HostKernel::schedule_event(f.start_us + f.duration_us, "world fault end",
                                                [w, fault] { apply(*w, fault, false); });
        }
    }
}

} // namespace sim

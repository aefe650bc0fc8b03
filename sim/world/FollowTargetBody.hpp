// FollowTargetBody: a body that moves on a script, for the vehicle to
// follow (--follow-target FILE): a person with a tracker, another vehicle.
// It moves on flat ground, north and east metres from the vehicle's start,
// at a speed along its heading; the script changes them at given times.
//
// Script, one command a line (blank lines and '#' lines skipped):
//   sysid N            MAVLink system id it speaks as (1..255, default 2)
//   port N             the serial port its frames enter (1..3, default 1)
//   rate HZ            GLOBAL_POSITION_INT rate (0.2..50, default 5)
//   start N E HEADING  where it stands at 0 s (m, m, degrees; default 0 0 0)
//   at T speed V       from T s on moves at V m/s (-20..20)
//   at T heading DEG   from T s on heads DEG degrees (turning at once)
//   at T turn RATE     from T s on turns at RATE deg/s (0: straight)
//   at T stop          from T s on stands still (speed and turn 0)
//   at T silent        from T s on sends nothing
//   at T talk          from T s on sends again
// Times must not go backwards. A bad line is refused with its number.
//
// Kernel context only once loaded; state_at() queries must not go back in
// time (it integrates forward in 1 ms steps).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sim {

class FollowTargetBody {
public:
    struct State {
        double north_m = 0.0;
        double east_m = 0.0;
        double heading_deg = 0.0; // 0..360
        double speed_m_s = 0.0;
        double turn_deg_s = 0.0;
        bool talking = true;
        // North and east velocity, m/s.
        double vn_m_s() const;
        double ve_m_s() const;
    };

    // Reads the script in path; false with "line N: ..." (or why the file
    // cannot be read) in error.
    [[nodiscard]] bool load(const std::string &path, std::string &error);
    // The same from text.
    [[nodiscard]] bool parse(const std::string &text, std::string &error);

    uint8_t sysid() const { return _sysid; }
    unsigned port() const { return _port; }
    double rate_hz() const { return _rate_hz; }

    // The body at t_s (>= the last query).
    State state_at(double t_s);

private:
    struct Command {
        enum class Kind : uint8_t { SPEED, HEADING, TURN, STOP, SILENT, TALK };
        double t_s;
        Kind kind;
        double value;
    };
    void apply(const Command &c);

    uint8_t _sysid = 2;
    unsigned _port = 1;
    double _rate_hz = 5.0;
    std::vector<Command> _commands;
    size_t _next = 0;
    double _t_s = 0.0;
    State _state;
};

} // namespace sim

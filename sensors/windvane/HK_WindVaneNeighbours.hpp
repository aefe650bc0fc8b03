#pragma once
// HK_WindVaneNeighbours: what the wind vane needs of subsystems built
// beside or above it: the estimator's yaw and ground velocity, the armed
// state and the normalised input of an RC channel given auxiliary
// function 97 (wind vane direction offset). The defaults are neutral: yaw
// 0, no velocity, disarmed, no such channel. The vehicle installs its
// implementation with HK_WindVane::set_neighbours().
//
// Context: main thread.

class HK_WindVaneNeighbours {
public:
    // The estimator's yaw, rad.
    virtual float yaw_rad() const { return 0.0f; }
    // The estimator's velocity north and east, m/s; false without one.
    virtual bool velocity_ne(float &north_m_s, float &east_m_s) const
    {
        (void)north_m_s;
        (void)east_m_s;
        return false;
    }
    virtual bool armed() const { return false; }
    // The input of the channel with auxiliary function 97, -1..1; false
    // when no channel has it.
    virtual bool direction_offset_input(float &norm) const
    {
        (void)norm;
        return false;
    }

protected:
    ~HK_WindVaneNeighbours() = default;
};

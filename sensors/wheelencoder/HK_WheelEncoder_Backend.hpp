#pragma once
// HK_WheelEncoder_Backend: the base of the wheel encoders; update()
// (main thread) fills the instance's state. The pins come from the front
// end's parameters of the instance.

#include "sensors/wheelencoder/HK_WheelEncoder.hpp"

class HK_WheelEncoder_Backend {
public:
    HK_WheelEncoder_Backend(HK_WheelEncoder &frontend, uint8_t instance,
                            HK_WheelEncoder::WheelEncoder_State &state)
        : _frontend(frontend), _instance(instance), _state(state)
    {
        _state.instance = instance;
    }
    virtual ~HK_WheelEncoder_Backend() = default;
    HK_WheelEncoder_Backend(const HK_WheelEncoder_Backend &) = delete;
    HK_WheelEncoder_Backend &operator=(const HK_WheelEncoder_Backend &) = delete;

    virtual void update() = 0;

protected:
    int8_t get_pin_a() const
    {
        return _instance < HK_WheelEncoder::MAX_INSTANCES ? _frontend._pina[_instance].get()
                                                          : int8_t(-1);
    }
    int8_t get_pin_b() const
    {
        return _instance < HK_WheelEncoder::MAX_INSTANCES ? _frontend._pinb[_instance].get()
                                                          : int8_t(-1);
    }
    // Publishes the interrupt side's counts (caller has interrupts off).
    void copy_state_to_frontend(int32_t distance_count, uint32_t total_count, uint32_t error_count,
                                uint32_t last_reading_ms);

    HK_WheelEncoder &_frontend;
    uint8_t _instance;
    HK_WheelEncoder::WheelEncoder_State &_state;
};

#pragma once
// Buzzer: a plain on/off buzzer on a GPIO pin (NTF_BUZZ_PIN, on at level
// NTF_BUZZ_ON_LVL), playing 32-step patterns of 100 ms (most significant
// bit first) for arming, disarming, the end of the gyro calibration, the
// first passing pre-arm checks, an estimator going bad, a lost vehicle
// and a battery failsafe. Patterns start at most every 3.3 s, except the
// refused-arming buzz, which starts at once.
//
// Context: main thread (HK_Notify::update).
#include "io/notify/NotifyDevice.hpp"

class Buzzer : public NotifyDevice {
public:
    static constexpr uint32_t PATTERN_SINGLE = 0x80000000U;
    static constexpr uint32_t PATTERN_ARMED = 0xFFFFFFFCU;
    static constexpr uint32_t PATTERN_GYROS_DONE = 0x92492000U;
    static constexpr uint32_t PATTERN_PREARM_GOOD = 0xABFF0000U;
    static constexpr uint32_t PATTERN_EKF_BAD = 0xED400000U;
    static constexpr uint32_t PATTERN_LOST = 0xA0000000U;
    static constexpr uint32_t MIN_INTERVAL_MS = 3300;
    static constexpr uint32_t PATTERN_MS = 3200;

    explicit Buzzer(HK_Notify &notify) : NotifyDevice(notify) {}

    // False unless NTF_BUZZ_TYPES is not 0 and NTF_BUZZ_PIN is a valid
    // pin above 0; makes the pin an output, off.
    bool init() override;
    void update() override;

    uint32_t pattern() const { return _pattern; }

private:
    void choose_pattern(uint32_t now_ms);
    void play_pattern(uint32_t pattern, uint32_t now_ms);
    void set_on(bool on);

    uint8_t _pin = 0;
    bool _on = false;
    bool _armed = false;
    bool _ekf_bad = false;
    uint8_t _gyro_calibrated = 0;
    bool _prearm_played = false;
    uint32_t _pattern = 0;
    uint32_t _pattern_start_ms = 0;
    bool _started = false;
};

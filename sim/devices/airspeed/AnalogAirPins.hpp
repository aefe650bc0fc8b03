// Analog air sensors on the board's free ADC pins (11 and 12; 10 and 15
// carry the power module): a pitot pressure sensor, V = 1.65 + q / 819
// (q the dynamic pressure of the airflow along the body's x axis, Pa),
// and a potentiometer wind vane, the apparent wind's angle from the bow
// (0..360°) spread over 0.2..3.1 V, and a hot-wire anemometer's two
// outputs: its wind signal, HOTWIRE_ZERO_V in still air and above it
// V - V0 = T^0.115157 x (U / 24.254896)^(1 / 3.009364) (U the apparent
// wind's speed, m/s; T the air's temperature, °C; the maker's fit of the
// sensor's rise with the air's cooling), and its temperature signal, a
// linear sensor of 0.4 V at 0 °C and 19.5 mV per °C. All are refreshed
// every PERIOD_US from the World's truth, without noise.
//
// Kernel context (the clock's events).
#pragma once

#include "sim/board/AnalogPins.hpp"
#include "sim/devices/TruthHistory.hpp"
#include "sim/world/PhysicsStepper.hpp"

#include <string>
#include <vector>

namespace sim {

struct AnalogAirSensor {
    enum class Kind : uint8_t { PITOT, VANE, HOTWIRE, HOTWIRE_TEMP };
    Kind kind = Kind::PITOT;
    uint8_t pin = 11;
};

// Parses "KIND@PIN[,KIND@PIN]" (KIND pitot, vane, hotwire or hwtemp, PIN
// 11 or 12, each pin once); false with a one-line reason in error.
[[nodiscard]] bool parse_analog_air_list(const char *text, std::vector<AnalogAirSensor> &out,
                                         std::string &error);

class AnalogAirPins {
public:
    static constexpr uint32_t PERIOD_US = 20000;
    static constexpr double PITOT_ZERO_V = 1.65;
    static constexpr double PITOT_PA_PER_V = 819.0;
    static constexpr double VANE_MIN_V = 0.2;
    static constexpr double VANE_MAX_V = 3.1;
    // This sensor's still-air output (the firmware's default offset is
    // another unit's: zeroing in calm air finds this one).
    static constexpr double HOTWIRE_ZERO_V = 1.30;
    static constexpr double HOTWIRE_FIT_M_S = 24.254896;
    static constexpr double HOTWIRE_FIT_EXPONENT = 3.009364;
    static constexpr double HOTWIRE_TEMP_EXPONENT = 0.115157;
    static constexpr double TEMP_V_AT_0C = 0.4;
    static constexpr double TEMP_V_PER_C = 0.0195;

    // All borrowed; they outlive the pins.
    AnalogAirPins(VirtualClockPort &clock, const TruthHistory &truth, AnalogPins &pins,
                  const std::vector<AnalogAirSensor> &sensors);
    bool start();

    // The voltages of truth t.
    static double pitot_volts(const GroundTruth &t);
    static double vane_volts(const GroundTruth &t);
    static double hotwire_volts(const GroundTruth &t);
    static double hotwire_temp_volts(const GroundTruth &t);
    static double volts(AnalogAirSensor::Kind kind, const GroundTruth &t);

private:
    static void on_event(void *context, uint64_t due_us);
    void refresh(uint64_t t_us);

    VirtualClockPort &_clock;
    const TruthHistory &_truth;
    AnalogPins &_pins;
    std::vector<AnalogAirSensor> _sensors;
};

} // namespace sim

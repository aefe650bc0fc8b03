#pragma once
// HK_RangeFinder_Wasp: the Wasp 200 laser rangefinder on a serial port
// (TYPE 18), set up by a text dialogue and then streaming one distance
// line (metres) per measurement. The dialogue sends one command per update
// (">BAUD LOW\n", ">LBE LITTLE\n", ">FMT ASCII\n", ">FRQ 20\n", ">GO\n",
// ">AUT 1\n", ">THR n\n", ">MAVG n\n", ">MEDF n\n", ">AVG n\n", ">AUV 1\n")
// and moves on when the sensor echoes the command's name; a sensor silent
// for 500 ms is set up again from the start. Its own settings (WSP_*)
// live in the instance's backend group.
//
// A distance line above 0 is a good reading (the sensor applies its own
// range). The sensor measures at WSP_FRQ, slower than some updates: an
// update that brings no new line keeps the last reading until it is older
// than one measurement period plus one update period, so a sensor
// measuring on time never flickers to no data.
//
// Context: main thread (front-end update).

#include "core/param/HK_Param.hpp"
#include "sensors/rangefinder/HK_RangeFinder_Backend_Serial.hpp"

class HK_RangeFinder_Wasp : public HK_RangeFinder_Backend_Serial {
public:
    HK_RangeFinder_Wasp(RangeFinder::RangeFinder_State &state, HK_RangeFinder_Params &params);

    static const HK_Param::GroupInfo var_info[];

    static constexpr uint16_t SILENCE_RESTART_MS = 500;
    // The front end's update period, ms.
    static constexpr uint16_t UPDATE_PERIOD_MS = 20;
    static constexpr uint8_t LINE_MAX = 10;

    // Dialogue steps, in order.
    enum class Step : uint8_t {
        Baud = 0,
        OpenPort,
        Format,
        Frequency,
        Go,
        Auto,
        Threshold,
        MovingAverage,
        Median,
        Average,
        AutoVoltage,
        Done,
    };

    void update() override;
    Step step() const { return _step; }
    // How long a reading stands without a new line, ms.
    uint32_t hold_ms() const;

    HK_Int16 mavg;     // WSP_MAVG: moving average length, 0..255 (4)
    HK_Int16 medf;     // WSP_MEDF: median filter length, 0..255 (4)
    HK_Int16 frq;      // WSP_FRQ: measurement rate, Hz, 20..1440 (10000 high rate) (20)
    HK_Int16 avg;      // WSP_AVG: averaging, 0..255 (2)
    HK_Int16 thr;      // WSP_THR: detection threshold 0..255, negative automatic (-1)
    HK_Int8 baud_rate; // WSP_BAUD: 0 115200, 1 921600 (0)

protected:
    uint32_t initial_baudrate(uint8_t) const override { return 115200; }
    bool get_reading(float &distance_m) override;
    MavType _get_mav_distance_sensor_type() const override { return MavType::LASER; }

private:
    void send_step();
    void handle_response(const char *line);
    int16_t frequency_hz() const;

    Step _step = Step::Format;
    char _line[LINE_MAX + 1] = {};
    uint8_t _line_len = 0;
    uint32_t _last_line_ms = 0;
    bool _baud_sent = false; // the baud command went out in an earlier update
};

#pragma once
// HK_RangeFinder_Benewake: the Benewake TF02, TFmini and TF03 lidars on a
// serial port (TYPE 19, 20, 27). Each streams 9-byte frames at 100 Hz:
//
//   0x59 0x59 | distance cm, int16 LE | 2 bytes | signal | 1 byte | sum8
//
// (sum8 = low byte of the sum of bytes 0-7). A frame is out of range when
// its distance is negative, equals the model's "no target" value (TF02
// 2200 cm, TFmini 1200 cm, TF03 18000 cm) or, on the TF02, when its signal
// byte is 6 or less. A call with only out-of-range frames reports
// max(model no-target value, MAX_CM + 100) cm, so the status reads out of
// range high.
//
// Context: main thread (front-end update).

#include "sensors/rangefinder/HK_RangeFinder_Backend_Serial.hpp"

class HK_RangeFinder_Benewake : public HK_RangeFinder_Backend_Serial {
public:
    enum class Model : uint8_t { TF02, TFmini, TF03 };
    static constexpr uint8_t FRAME_LEN = 9;

    HK_RangeFinder_Benewake(RangeFinder::RangeFinder_State &state, HK_RangeFinder_Params &params,
                            Model model);

protected:
    bool get_reading(float &distance_m) override;
    MavType _get_mav_distance_sensor_type() const override { return MavType::LASER; }

private:
    // The distance the model sends when it sees nothing, cm.
    uint16_t model_dist_max_cm() const;
    bool has_signal_byte() const { return _model == Model::TF02; }

    const Model _model;
    uint8_t _frame[FRAME_LEN] = {};
    uint8_t _count = 0;
};

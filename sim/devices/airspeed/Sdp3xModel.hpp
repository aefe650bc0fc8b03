// A Sensirion SDP31, SDP32 or SDP33 differential-pressure sensor on I2C,
// from its datasheet: 16-bit commands (0x3615 continuous differential
// pressure with averaging, 0x3FF9 stop), and in continuous mode reads of
// up to nine bytes: pressure, temperature and scale factor words, each
// followed by its CRC-8 (polynomial 0x31, initial 0xFF). Scale factors
// (counts per Pa): SDP31 60, SDP32 240, SDP33 20; temperature 200 counts
// per °C. The first result is ready FIRST_RESULT_US after the start; a
// read before that returns 0xFF bytes (bad checksums).
//
// The sensor is a flow-through one: the pressure it reads is below the
// pitot's by the tube's flow losses. The model reads the pressure p whose
// flow correction (correction(), the maker's fit for the sensor on a
// pitot tube) gives the pitot's q at airspeed ratio 2/rho, so a driver
// applying that correction at ARSPD_RATIO 2/rho reads the speed u.
//
// Kernel context, under the kernel lock (see SensorModel).
#pragma once

#include "sim/board/I2cDeviceModel.hpp"
#include "sim/devices/airspeed/AirflowModel.hpp"

namespace sim {

class Sdp3xModel : public AirflowModel, public I2cDeviceModel {
public:
    enum class Part : uint8_t { SDP31, SDP32, SDP33 };
    static constexpr uint8_t I2C_ADDRESS = 0x21;
    static constexpr uint32_t FIRST_RESULT_US = 8000;
    static constexpr double NOISE_SD_PA = 0.1;

    Sdp3xModel(Part part, const VirtualClockPort &clock, const TruthHistory &truth,
               uint64_t run_seed);

    bool i2c_write(const uint8_t *data, uint32_t n) override;
    void i2c_read(uint8_t *data, uint32_t n) override;
    void i2c_stop() override {}

    static uint8_t crc8(uint8_t b0, uint8_t b1);
    uint16_t scale() const { return _scale; }
    // The pitot pressure of a sensor pressure p_pa (double precision), at
    // air density rho and airspeed ratio r.
    static double correction(double p_pa, double rho, double r);
    // Its inverse: the sensor pressure of a pitot pressure (bisection).
    static double sensor_pressure(double q_pa, double rho, double r);

private:
    uint16_t _scale;
    bool _running = false;
    uint64_t _start_us = 0;
};

} // namespace sim

#pragma once
// The optical-flow targets' harness: the flow front end with one driver,
// fed by a fake port or by messages built from the input, its cycle run
// after each chunk with the clock moving on, and every measurement the
// driver delivers checked: rates finite, never a NaN.
//
// 32-bit like the firmware; clocks, the serial manager, the board
// configuration and the logger's writes are stubs here (no logger exists,
// so none is reached). Include in exactly one source file.

#include "core/logger/HK_Logger.hpp"
#include "core/mainloop/HK_BoardConfig.hpp"
#include "core/mainloop/HK_SerialManager.hpp"
#include "hal/Empty/Empty_UARTDriver.hpp"
#include "hal/HK_HAL_System.hpp"
#include "sensors/opticalflow/HK_OpticalFlow.hpp"
#include "sensors/opticalflow/OpticalFlow_backend.hpp"
#include "tests/support/NullHAL.hpp"

#include <cmath>
#include <stddef.h>
#include <stdint.h>

namespace {
uint64_t fake_us = 1000000;

// A port that hands the driver the fuzzer's bytes.
class FuzzPort : public Empty::UARTDriver {
public:
    const uint8_t *data = nullptr;
    size_t len = 0;
    uint32_t txspace() override { return 4096; }
    bool is_initialized() override { return true; }

protected:
    void _begin(uint32_t, uint16_t, uint16_t) override {}
    size_t _write(const uint8_t *, size_t size) override { return size; }
    ssize_t _read(uint8_t *buffer, uint16_t count) override
    {
        const size_t n = len < count ? len : count;
        for (size_t i = 0; i < n; i++) {
            buffer[i] = data[i];
        }
        data += n;
        len -= n;
        return ssize_t(n);
    }
    uint32_t _available() override { return uint32_t(len); }
};

// The estimator: body rates from the input, every push checked.
class CheckingEstimator : public HK_OpticalFlowNeighbours {
public:
    Vector3<float> gyro;
    Vector3<float> gyro_estimate() const override { return gyro; }
    void write_flow(uint8_t, const Vector2<float> &flow, const Vector2<float> &body, uint32_t,
                    const Vector3<float> &, float) override
    {
        if (!std::isfinite(flow.x) || !std::isfinite(flow.y) || !std::isfinite(body.x) ||
            !std::isfinite(body.y)) {
            __builtin_trap();
        }
    }
};
} // namespace

uint64_t HK_HAL::micros64()
{
    return fake_us;
}
uint32_t HK_HAL::micros()
{
    return uint32_t(fake_us);
}
uint32_t HK_HAL::millis()
{
    return uint32_t(fake_us / 1000U);
}
uint64_t HK_HAL::millis64()
{
    return fake_us / 1000U;
}
uint16_t HK_HAL::millis16()
{
    return uint16_t(fake_us / 1000U);
}
void HK_HAL::panic(const char *, ...)
{
    __builtin_trap();
}
HK_SerialManager *HK::serialmanager()
{
    return nullptr;
}
HK_HAL::UARTDriver *HK_SerialManager::find_serial(SerialProtocol, uint8_t) const
{
    return nullptr;
}
uint32_t HK_SerialManager::find_baudrate(SerialProtocol, uint8_t) const
{
    return 0;
}
HK_BoardConfig *HK::boardConfig()
{
    return nullptr;
}
void HK_BoardConfig::allocation_error(const char *, ...)
{
    __builtin_trap();
}
HK_Logger *HK_Logger::_singleton = nullptr;
bool HK_Logger::WriteBlock(const void *, uint16_t)
{
    return false;
}
void HK_Logger::Write(const char *, const char *, const char *, const char *, const char *, ...) {}
int hk_console_printf(const char *, ...)
{
    return 0;
}

namespace flow_fuzz {

// The front end with its parameters' defaults and the checking estimator;
// the input's first byte sets the scalers and the yaw (a table, so odd
// settings come up), the second the body rates.
struct Bench {
    HK_OpticalFlow flow;
    CheckingEstimator ekf;
    Bench(const uint8_t *data, HK_OpticalFlow::Type type)
    {
        static const int16_t SCALER[] = {0, 250, -200, -1000, 32767, -32768};
        static const int16_t YAW_CD[] = {0, 9000, -4500, 18000, 32767};
        static const float RATE[] = {0.0f, 0.5f, -3.0f, 1e6f};
        flow.set_neighbours(&ekf);
        flow._type.set(int8_t(type));
        flow._flowScalerX.set(SCALER[data[0] % 6]);
        flow._flowScalerY.set(SCALER[(data[0] / 6) % 6]);
        flow._yawAngle_cd.set(YAW_CD[(data[0] / 36) % 5]);
        ekf.gyro = Vector3<float>(RATE[data[1] % 4], RATE[(data[1] / 4) % 4], 0.0f);
    }
    // One cycle after dt_us.
    void cycle(uint32_t dt_us)
    {
        fake_us += dt_us;
        flow.update();
    }
};

} // namespace flow_fuzz

#pragma once
// QV_PrecLand_IRLock: the IR-LOCK beacon camera on I2C (HK_IRLock_I2C)
// as a landing-target sensor. The camera's line of sight is already in
// the sensor frame; a frame newer than the last makes a measurement
// usable for MEAS_KEEP_MS. Healthy while the driver is (a frame within
// 100 ms). It has no distance.
//
// Main thread; the driver reads on the bus thread.

#include "sensors/irlock/HK_IRLock_I2C.hpp"
#include "vehicle/precland/QV_PrecLand_Backend.hpp"

class QV_PrecLand_Services;

class QV_PrecLand_IRLock final : public QV_PrecLand_Backend {
public:
    static constexpr uint32_t MEAS_KEEP_MS = 1000;

    // bus: the I2C bus the camera is on. services: the clock; borrowed.
    QV_PrecLand_IRLock(QV_PrecLand_Services &services, uint8_t bus) : _services(services), _bus(bus)
    {
    }

    void init() override;
    void update() override;
    bool get_los_body(Vector3<float> &dir_body) override;
    uint32_t los_meas_time_ms() override { return _los_meas_time_ms; }
    bool have_los_meas() override { return _have_los_meas; }

private:
    QV_PrecLand_Services &_services;
    uint8_t _bus;
    HK_IRLock_I2C _irlock;
    Vector3<float> _los_meas_body;
    uint32_t _los_meas_time_ms = 0;
    bool _have_los_meas = false;
};

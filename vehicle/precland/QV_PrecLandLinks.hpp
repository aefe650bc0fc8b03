#pragma once
// QV_PrecLandLinks: the vehicle's side of QV_PrecLand's seams: the HAL's
// clocks, the AHRS's attitude, corrected delta velocity, velocity and
// rates, the primary IMU's place on the body, the position from the
// origin, the status texts and the PL record.
//
// Borrows the vehicle (it outlives the estimator). Main thread.

#include "vehicle/precland/QV_PrecLand.hpp"

class Trakon;

class QV_PrecLandLinks final : public QV_PrecLand_Services {
public:
    explicit QV_PrecLandLinks(Trakon &vehicle) : _v(vehicle) {}
    uint32_t millis() override;
    uint64_t micros64() override;
    void inertial(QV_PrecLand_Inertial &frame) override;
    Vector3<float> gyro() override;
    Vector3<float> imu_pos_offset() override;
    bool position_ne(Vector2<float> &pos_ne_m) override;
    void send_text(uint8_t severity, const char *text) override;
    void write_log(const QV_PrecLand_LogFields &fields) override;

private:
    Trakon &_v;
};

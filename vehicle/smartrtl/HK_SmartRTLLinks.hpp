#pragma once
// HK_SmartRTLLinks: the vehicle's side of the path store's seams: the
// HAL's clocks, the AHRS's position from the origin, the SRTL record, the
// status texts, the I/O thread and the path's semaphore (owned here, as
// long as the vehicle).
//
// Borrows the vehicle (it outlives the links). Context: any thread (the
// clocks and the log are thread-safe; the position is read on the main
// thread only).

#include "board_port/Semaphore.hpp"
#include "vehicle/smartrtl/HK_SmartRTL.hpp"

class Trakon;

class HK_SmartRTLLinks final : public HK_SmartRTL_Services {
public:
    explicit HK_SmartRTLLinks(Trakon &vehicle) : _v(vehicle) {}
    uint32_t millis() override;
    uint32_t micros() override;
    bool position_ned(Vector3<float> &pos_m) override;
    void write_log(bool active, uint16_t num_points, uint16_t max_points, uint8_t action,
                   const Vector3<float> &point) override;
    void send_text(uint8_t severity, const char *text) override;
    void register_io_process(Functor<void> proc) override;
    HK_HAL::Semaphore *new_semaphore() override;

private:
    Trakon &_v;
    ChibiOS::Semaphore _path_sem;
};

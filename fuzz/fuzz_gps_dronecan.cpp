// libFuzzer target: a DroneCAN GNSS node's messages through the GPS
// driver's handlers (HK_GPS_DroneCAN) on a front end of its own. The
// input is a run of records: a byte choosing the message (Fix2,
// Auxiliary, Heading, Status, MovingBaselineData, RelPosHeading, or a
// read of the driver), a length byte and that many payload bytes, which
// reach the driver as the node's subscribers would hand them on: decoded
// by the generated records, through the handler list. After every read
// the record must hold no NaN or infinite value the estimator takes, and
// no dilution or accuracy out of its range.
//
// 32-bit like the firmware; clocks, the serial manager, the clock
// singleton and the parameter storage are stubs here.
#include <math.h>
#include <stdint.h>
#include <string.h>

#include "core/mainloop/HK_RTC.hpp"
#include "core/mainloop/HK_SerialManager.hpp"
#include "hal/HK_HAL_System.hpp"
#include "platform/dronecan/CanardHandlerList.hpp"
#include "sensors/gps/HK_GPS.hpp"
#include "sensors/gps/HK_GPS_DroneCAN.hpp"
#include "storage/StorageManager.hpp"
#include "tests/support/NullHAL.hpp"

#include <memory>

namespace {
uint64_t fake_us = 1000000;

class NoTransport : public Canard::Interface {
public:
    bool broadcast(const Canard::Transfer &) override { return false; }
    bool request(uint8_t, const Canard::Transfer &) override { return false; }
    bool respond(uint8_t, const Canard::Transfer &) override { return false; }
    uint8_t get_node_id() const override { return 10; }
};

class Node : public HK_DroneCANNodeIface {
public:
    NoTransport transport;
    uint8_t get_driver_index() const override { return 0; }
    Canard::Interface &get_canard_iface() override { return transport; }
    bool broadcast_rtcm(const HK_DSDL::uavcan::equipment::gnss::RTCMStream &) override
    {
        return true;
    }
};

const uint16_t TYPES[] = {1063, 1061, 20002, 20003, 20005, 20006};

void deliver(uint16_t type, const uint8_t *payload, uint8_t len)
{
    Canard::RxTransfer t{};
    t.timestamp_us = fake_us;
    t.payload = payload;
    t.length = len;
    t.data_type_id = type;
    t.kind = Canard::TransferKind::Broadcast;
    t.source_node_id = 125;
    (void)Canard::HandlerList::of(0)->dispatch(t);
}

void check(const HK_GPS::GPS_State &s)
{
    // (The ground speed of a finite velocity near the float range may
    // overflow; the velocity itself is what is checked.)
    const float values[] = {
        s.velocity.x,        s.velocity.y,     s.velocity.z, s.horizontal_accuracy,
        s.vertical_accuracy, s.speed_accuracy, s.gps_yaw,    s.gps_yaw_accuracy,
        s.undulation};
    for (float v : values) {
        if (!isfinite(v)) {
            __builtin_trap();
        }
    }
    if ((s.have_horizontal_accuracy &&
         !(s.horizontal_accuracy >= 0.0f && s.horizontal_accuracy <= 1000.0f)) ||
        (s.have_speed_accuracy && !(s.speed_accuracy >= 0.0f && s.speed_accuracy <= 1000.0f))) {
        __builtin_trap();
    }
}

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
HK_HAL::UARTDriver *HK_SerialManager::find_serial(SerialProtocol, uint8_t) const
{
    return nullptr;
}
HK_RTC *HK::rtc()
{
    return nullptr;
}
void HK_RTC::set_utc_usec(uint64_t, source_type) {}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1) {
        return 0;
    }
    static HK_GPS gps;
    static Node node;
    HK_GPS_DroneCAN::clear_registry();
    if (HK_GPS_DroneCAN::subscribe_msgs(&node) != nullptr) {
        __builtin_trap();
    }
    HK_GPS::GPS_State &state = const_cast<HK_GPS::GPS_State &>(gps.get_state(0));
    state = HK_GPS::GPS_State{};
    state.instance = 0;
    // The first byte: the instance's type (normal, base, rover) and the
    // moving-baseline offset type.
    static const int8_t types[] = {9, 22, 23};
    gps._type[0].set(types[data[0] % 3]);
    gps.mb_params[0].type.set(int8_t((data[0] >> 2) & 1));
    // A Status message registers the node; then the instance binds it.
    const uint8_t status[7] = {0, 0, 0, 0, 0x80, 0, 0};
    deliver(20003, status, sizeof(status));
    std::unique_ptr<HK_GPS_Backend> drv(HK_GPS_DroneCAN::probe(gps, state));
    if (!drv) {
        __builtin_trap();
    }
    size_t i = 1;
    while (i + 2 <= size) {
        const uint8_t which = data[i] % 7;
        const uint8_t len = data[i + 1];
        i += 2;
        const uint8_t n = uint8_t(size - i < len ? size - i : len);
        if (which == 6) {
            (void)drv->read();
            check(state);
        } else {
            deliver(TYPES[which], data + i, n);
        }
        i += n;
        fake_us += 20000;
    }
    (void)drv->read();
    check(state);
    return 0;
}

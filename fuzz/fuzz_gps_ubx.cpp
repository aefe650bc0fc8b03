// libFuzzer target: receiver bytes through the u-blox driver's receive
// steps and message parse (HK_GPS_UBLOX::process_byte, which reaches
// _parse_gps), on a front end of its own without a serial port. The first
// bytes choose the driver's role and the settings its parse reads
// (constellation mask, raw logging, receiver generation through the
// MON-VER it may then be sent); the rest are the receiver's output:
// truncated frames, lengths past the 1 040-byte buffer, RTCM3 inside UBX,
// CFG-GNSS with any block count, CFG-VALGET with keys of size 0.
//
// 32-bit like the firmware; clocks, the serial manager, the clock
// singleton and the parameter storage are stubs here.
#include <stdint.h>
#include <string.h>

#include "core/mainloop/HK_RTC.hpp"
#include "core/mainloop/HK_SerialManager.hpp"
#include "hal/HK_HAL_System.hpp"
#include "sensors/gps/HK_GPS.hpp"
#include "sensors/gps/HK_GPS_UBLOX.hpp"
#include "storage/StorageManager.hpp"
#include "tests/support/NullHAL.hpp"

namespace {
uint64_t fake_us = 1000000;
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
    if (size < 3) {
        return 0;
    }
    static HK_GPS gps;
    HK_GPS::GPS_State &state = const_cast<HK_GPS::GPS_State &>(gps.get_state(0));
    const HK_GPS::GPS_Role role = HK_GPS::GPS_Role(data[0] % 3);
    gps._gnss_mode[0].set(int8_t(data[1]));
    gps._raw_data.set(int8_t(data[2] & 1));
    HK_GPS_UBLOX drv(gps, state, nullptr, role);
    for (size_t i = 3; i < size; i++) {
        (void)drv.process_byte(data[i]);
        fake_us += 50;
    }
    return 0;
}

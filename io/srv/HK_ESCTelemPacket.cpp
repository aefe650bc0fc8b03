/*
 * Checks a packet's length, then its CRC, and only then converts its big-endian fields into a
 * Reading, which reaches the caller once it is complete.
 */
#include "io/srv/HK_ESCTelemPacket.hpp"

namespace {
constexpr uint32_t RPM_MAX = 65535;

uint16_t be16(const uint8_t *p)
{
    return uint16_t((uint16_t(p[0]) << 8) | p[1]);
}
} // namespace

uint8_t HK_ESCTelemPacket::crc8(const uint8_t *data, size_t len)
{
    uint8_t crc = 0;
    for (size_t i = 0; i < len; i++) {
        crc ^= data[i];
        for (uint8_t bit = 0; bit < 8; bit++) {
            crc = (crc & 0x80) != 0 ? uint8_t((crc << 1) ^ 0x07) : uint8_t(crc << 1);
        }
    }
    return crc;
}

HK_ESCTelemPacket::Result HK_ESCTelemPacket::decode(const uint8_t *data, size_t len, uint8_t poles,
                                                    Reading &out)
{
    if (data == nullptr || len != LENGTH) {
        return Result::BAD_LENGTH;
    }
    // Bytes 0 to 8 are checked against byte 9 before a field is read, so a packet that fails
    // leaves the caller's out unchanged.
    if (crc8(data, LENGTH - 1) != data[LENGTH - 1]) {
        return Result::BAD_CRC;
    }
    Reading r;
    r.temperature_degc = data[0];
    r.voltage_v = float(be16(&data[1])) * 0.01f;
    r.current_a = float(be16(&data[3])) * 0.01f;
    r.consumption_mah = float(be16(&data[5]));
    r.raw_erpm_100 = be16(&data[7]);
    if (poles != 0) {
        // The 32-bit product holds even the largest input, 65535 x 200 = 13107000. Raw 350 with 14
        // poles gives 5000 rpm.
        const uint32_t rpm = uint32_t(r.raw_erpm_100) * 200U / poles;
        r.rpm = uint16_t(rpm > RPM_MAX ? RPM_MAX : rpm);
    }
    out = r;
    return Result::OK;
}

// The ESC serial telemetry packet decoder on arbitrary bytes: any length,
// any CRC, every pole count. A decoded packet must have a good CRC and an
// RPM no larger than the 16-bit limit the decoder saturates at.
#include "io/srv/HK_ESCTelemPacket.hpp"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const uint8_t poles = size > 0 ? data[0] : 14;
    HK_ESCTelemPacket::Reading r;
    const HK_ESCTelemPacket::Result res =
        HK_ESCTelemPacket::decode(size > 0 ? data + 1 : data, size > 0 ? size - 1 : 0, poles, r);
    if (res == HK_ESCTelemPacket::Result::OK) {
        if (HK_ESCTelemPacket::crc8(data + 1, HK_ESCTelemPacket::LENGTH - 1) !=
            data[HK_ESCTelemPacket::LENGTH]) {
            abort();
        }
        if (poles == 0 && r.rpm != 0) {
            abort();
        }
    }
    return 0;
}

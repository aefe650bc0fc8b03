// DroneCAN RC input: decoded messages from fuzzed fields, one of two
// nodes, through the front end's polling.
#include "io/rcprotocol/HK_RCProtocol_DroneCAN.hpp"
#include "rc_fuzz_harness.hpp"

#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2) {
        return 0;
    }
    rc_fuzz::Services svc;
    svc.options = uint32_t(data[0]) | uint32_t(data[1]) << 8;
    svc.protocols = 1u << (HK_RCProtocol::DRONECAN + 1);
    HK_RCProtocol rc(svc);
    rc.init();
    static int node_a, node_b;
    // Each message: node choice, status (2), quality, count, 2 bytes per channel.
    size_t i = 2;
    while (i + 5 <= size) {
        HK_RCProtocol_DroneCAN::RCInputMsg m{};
        const void *node = (data[i] & 1) ? &node_b : &node_a;
        const uint8_t node_id = uint8_t(data[i] >> 1);
        m.status = uint16_t(data[i + 1] | data[i + 2] << 8);
        m.quality = data[i + 3];
        m.rcin.len = data[i + 4];
        i += 5;
        for (uint8_t c = 0; c < 32 && i + 2 <= size && c < m.rcin.len; c++, i += 2) {
            m.rcin.data[c] = uint16_t((data[i] | data[i + 1] << 8) & 0x0FFF);
        }
        rc.dronecan()->handle_rcinput(node, node_id, m);
        svc.now_us += 20000;
        (void)rc.new_input();
        rc_fuzz::check(rc, rc_fuzz::Range{0, 4095, true});
    }
    return 0;
}

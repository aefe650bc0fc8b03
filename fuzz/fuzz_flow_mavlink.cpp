// libFuzzer target: OPTICAL_FLOW messages of any length and content (and
// other ids) through the front end's message input and the MAVLink flow
// driver, with cycles of varying length between them. Each record of the
// input is a length byte, a gap byte and that many payload bytes.
#include "fuzz/flow_fuzz_harness.hpp"
#include "sensors/opticalflow/HK_OpticalFlow_MAV.hpp"

#include <string.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const uint32_t GAP_US[] = {0, 1, 5000, 100000, 499999, 500000, 3000000};
    if (size < 2) {
        return 0;
    }
    flow_fuzz::Bench b(data, HK_OpticalFlow::Type::MAVLINK);
    b.flow.init(UINT32_MAX);
    size_t ofs = 2;
    while (ofs + 2 <= size) {
        mavlink_message_t m;
        memset(&m, 0, sizeof(m));
        const uint8_t len = data[ofs];
        const uint8_t gap = data[ofs + 1];
        ofs += 2;
        const size_t n = size - ofs < len ? size - ofs : len;
        memcpy(m.payload, data + ofs, n);
        ofs += n;
        m.len = len; // as received: may claim more than arrived
        m.msgid = (gap & 0x80) != 0 ? 101U : 100U;
        fake_us += GAP_US[gap % 7];
        b.flow.handle_msg(m);
        if ((gap & 0x40) != 0) {
            b.cycle(GAP_US[(gap / 7) % 7]);
        }
    }
    b.cycle(5000);
    return 0;
}

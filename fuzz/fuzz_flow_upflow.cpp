// libFuzzer target: an UPFLOW module's serial bytes through its framer
// and driver, split across cycles, with odd scalers, yaw and body rates.
#include "fuzz/flow_fuzz_harness.hpp"
#include "sensors/opticalflow/HK_OpticalFlow_UPFLOW.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const uint16_t CHUNK[] = {1, 2, 13, 14, 15, 64, 2048};
    if (size < 3) {
        return 0;
    }
    flow_fuzz::Bench b(data, HK_OpticalFlow::Type::UPFLOW);
    FuzzPort port;
    auto *d = new HK_OpticalFlow_UPFLOW(b.flow, &port);
    b.flow.set_driver(d);
    d->init();
    const uint16_t chunk = CHUNK[data[2] % 7];
    size_t ofs = 3;
    while (ofs < size) {
        const size_t n = size - ofs < chunk ? size - ofs : chunk;
        port.data = data + ofs;
        port.len = n;
        b.cycle(5000);
        ofs += n;
    }
    return 0;
}

// libFuzzer target: a CXOF module's serial bytes through its framer and
// driver, split across cycles of varying length (some past the 0.3 s
// frame timeout), with odd scalers, yaw and body rates.
#include "fuzz/flow_fuzz_harness.hpp"
#include "sensors/opticalflow/HK_OpticalFlow_CXOF.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const uint16_t CHUNK[] = {1, 2, 9, 10, 17, 64, 1024};
    static const uint32_t DT_US[] = {5000, 1, 0, 299999, 300000, 20000000};
    if (size < 3) {
        return 0;
    }
    flow_fuzz::Bench b(data, HK_OpticalFlow::Type::CXOF);
    FuzzPort port;
    auto *d = new HK_OpticalFlow_CXOF(b.flow, &port);
    b.flow.set_driver(d);
    d->init();
    const uint16_t chunk = CHUNK[data[2] % 7];
    size_t ofs = 3;
    unsigned round = 0;
    while (ofs < size) {
        const size_t n = size - ofs < chunk ? size - ofs : chunk;
        port.data = data + ofs;
        port.len = n;
        b.cycle(DT_US[(data[2] / 7 + round++) % 6]);
        ofs += n;
    }
    return 0;
}

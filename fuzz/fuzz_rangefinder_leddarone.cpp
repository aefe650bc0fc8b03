// libFuzzer target: sensor bytes through the LeddarOne's Modbus cycle
// (request, wait, collect, reply checks), split across updates as the
// harness's table says.
#include "fuzz/rangefinder_fuzz_harness.hpp"
#include "sensors/rangefinder/HK_RangeFinder_LeddarOne.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static RangeFinder::RangeFinder_State state;
    static HK_RangeFinder_Params params;
    HK_RangeFinder_LeddarOne drv(state, params);
    return rangefinder_fuzz::run(drv, state, params, data, size);
}

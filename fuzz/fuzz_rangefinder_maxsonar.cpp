// libFuzzer target: sensor bytes through the MaxSonar LV serial parser,
// split across updates.
#include "fuzz/rangefinder_fuzz_harness.hpp"
#include "sensors/rangefinder/HK_RangeFinder_MaxsonarSerialLV.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static RangeFinder::RangeFinder_State state;
    static HK_RangeFinder_Params params;
    HK_RangeFinder_MaxsonarSerialLV drv(state, params);
    return rangefinder_fuzz::run(drv, state, params, data, size);
}

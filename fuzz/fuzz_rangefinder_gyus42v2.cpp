// libFuzzer target: sensor bytes through the GY-US42v2 sonar frames (one per update, resync on a
// bad sum), split across updates as the harness's table says.
#include "fuzz/rangefinder_fuzz_harness.hpp"
#include "sensors/rangefinder/HK_RangeFinder_GYUS42v2.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static RangeFinder::RangeFinder_State state;
    static HK_RangeFinder_Params params;
    HK_RangeFinder_GYUS42v2 drv(state, params);
    return rangefinder_fuzz::run(drv, state, params, data, size);
}

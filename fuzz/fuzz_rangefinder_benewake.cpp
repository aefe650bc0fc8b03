// libFuzzer target: sensor bytes through the Benewake TF02/TFmini/TF03
// serial parser (a byte of the input picks the model), split across
// updates as the harness's table says.
#include "fuzz/rangefinder_fuzz_harness.hpp"
#include "sensors/rangefinder/HK_RangeFinder_Benewake.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1) {
        return 0;
    }
    static RangeFinder::RangeFinder_State state;
    static HK_RangeFinder_Params params;
    const HK_RangeFinder_Benewake::Model model = HK_RangeFinder_Benewake::Model(data[0] % 3);
    HK_RangeFinder_Benewake drv(state, params, model);
    return rangefinder_fuzz::run(drv, state, params, data + 1, size - 1);
}

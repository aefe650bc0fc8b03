// A small vehicle's worth of parameters for the tests: top-level variables
// of every type (one internal, one hidden, one with key 300), a scheduler
// group, a compass group with a vector and a nested table (at index 5), and
// a flow group behind an enable parameter. ParamFixture builds the
// registry over a fresh vehicle on a fresh store.
#pragma once

#include "tests/core/param/ParamTestHal.hpp"

#include "core/param/HK_Param.hpp"
#include "core/param/HK_ParamT.hpp"
#include "core/param/HK_ParamV.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <memory>

namespace param_test {

struct SchedParams {
    HK_Int16 loop_rate;
    HK_Int8 debug;
    static const HK_Param::GroupInfo var_info[];
};

struct NestedParams {
    HK_Float gain;
    HK_Int8 mode;
    static const HK_Param::GroupInfo var_info[];
};

struct CompassParams {
    HK_Vector3f ofs;
    HK_Float dec;
    NestedParams nested;
    HK_Int32 dev_id;
    static const HK_Param::GroupInfo var_info[];
};

struct FlowParams {
    HK_Int8 enable;
    HK_Float scale;
    HK_Int16 order;
    static const HK_Param::GroupInfo var_info[];
};

struct Vehicle {
    HK_Int16 format_version;
    HK_Int8 sysid;
    HK_Float cruise;
    HK_Int32 bits;
    HK_Int16 big16;
    HK_Int8 secret;
    HK_Int8 hide;
    HK_Int16 k300;
    SchedParams sched;
    CompassParams compass;
    FlowParams flow;
};

constexpr uint16_t KEY_SCHED = 8;
constexpr uint16_t KEY_COMPASS = 9;
constexpr uint16_t KEY_FLOW = 10;
constexpr uint8_t NUM_TOP = 11;
// Scalars enumerated with the flow group disabled / enabled.
constexpr uint16_t COUNT_FLOW_OFF = 17;
constexpr uint16_t COUNT_FLOW_ON = 19;

inline std::array<HK_Param::Info, NUM_TOP + 1> vehicle_info(Vehicle &v)
{
    using P = HK_Param;
    return {{
        {"FORMAT_VERSION", &v.format_version, {0.0f}, 0, 0, HK_PARAM_INT16},
        {"SYSID", &v.sysid, {1.0f}, 0, 1, HK_PARAM_INT8},
        {"CRUISE", &v.cruise, {2.5f}, 0, 2, HK_PARAM_FLOAT},
        {"BITS", &v.bits, {1000.0f}, 0, 3, HK_PARAM_INT32},
        {"BIG16", &v.big16, {19999.0f}, 0, 4, HK_PARAM_INT16},
        {"SECRET", &v.secret, {0.0f}, P::FLAG_INTERNAL_USE_ONLY, 5, HK_PARAM_INT8},
        {"HIDE", &v.hide, {0.0f}, P::FLAG_HIDDEN, 6, HK_PARAM_INT8},
        {"K300", &v.k300, {7.0f}, 0, 300, HK_PARAM_INT16},
        {"SCHED_", &v.sched, {SchedParams::var_info}, 0, KEY_SCHED, HK_PARAM_GROUP},
        {"COMPASS_", &v.compass, {CompassParams::var_info}, 0, KEY_COMPASS, HK_PARAM_GROUP},
        {"FLOW_", &v.flow, {FlowParams::var_info}, 0, KEY_FLOW, HK_PARAM_GROUP},
        {"", nullptr, {0.0f}, 0, 0, HK_PARAM_NONE},
    }};
}

// The registry over a fresh vehicle, defaults applied, on an empty store.
class ParamFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        reset();
        build();
    }
    void TearDown() override { registry.reset(); }

    // (Re)builds the registry and applies the defaults, as start-up does.
    void build()
    {
        registry.reset();
        vehicle.reset(new Vehicle());
        info = vehicle_info(*vehicle);
        registry.reset(new HK_Param(info.data()));
        HK_Param::setup_object_defaults(&vehicle->sched, SchedParams::var_info);
        HK_Param::setup_object_defaults(&vehicle->compass, CompassParams::var_info);
        HK_Param::setup_object_defaults(&vehicle->compass.nested, NestedParams::var_info);
        HK_Param::setup_object_defaults(&vehicle->flow, FlowParams::var_info);
        HK_Param::setup_sketch_defaults();
    }
    // Power cut and start-up again over what the store holds.
    void restart()
    {
        world().storage.power_cycle();
        build();
        ASSERT_TRUE(HK_Param::load_all());
    }

    std::unique_ptr<Vehicle> vehicle;
    std::array<HK_Param::Info, NUM_TOP + 1> info{};
    std::unique_ptr<HK_Param> registry;
};

} // namespace param_test

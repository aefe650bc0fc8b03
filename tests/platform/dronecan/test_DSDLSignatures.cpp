// Data type signatures of the generated records against the values the
// protocol publishes and the values the nodes on the bus are fixed to, and
// the records' ids and kinds.
#include <gtest/gtest.h>
#include <string.h>

#include "dronecan/HK_DSDLTable.hpp"

namespace {

// Looks an entry up by name and kind together, because the name alone is ambiguous:
// uavcan.protocol.GetNodeInfo is in the table once as a request and once as a response. The result
// points into HK_DSDL::TABLE, so the caller does not own it, and it is nullptr when no entry
// matches both.
const HK_DSDL::TableEntry *find(const char *name, HK_DSDL::Kind kind)
{
    // A linear scan that stops at the first match; a second entry with the same name and kind
    // would go unnoticed here.
    for (const HK_DSDL::TableEntry &e : HK_DSDL::TABLE) {
        if (strcmp(e.name, name) == 0 && e.kind == kind) {
            return &e;
        }
    }
    return nullptr;
}

// One expected row. The name and kind select the table entry, and the id and signature are what
// that entry must hold. A service has one signature for both directions, so the two GetNodeInfo
// rows repeat the same value.
struct SignatureCase {
    const char *name;
    HK_DSDL::Kind kind;
    uint16_t id;
    uint64_t signature;
};

// Published signatures of the standard types (nested types folded in where
// they have any) and the fixed ones of the system's own types.
const SignatureCase CASES[] = {
    {"uavcan.equipment.gnss.Fix2", HK_DSDL::Kind::Message, 1063, 0xCA41E7000F37435FULL},
    {"uavcan.equipment.gnss.Auxiliary", HK_DSDL::Kind::Message, 1061, 0x9BE8BDC4C3DBBFD2ULL},
    {"uavcan.equipment.gnss.RTCMStream", HK_DSDL::Kind::Message, 1062, 0x1F56030ECB171501ULL},
    {"uavcan.equipment.gnss.Fix", HK_DSDL::Kind::Message, 1060, 0x54C1572B9E07F297ULL},
    {"uavcan.equipment.air_data.RawAirData", HK_DSDL::Kind::Message, 1027, 0xC77DF38BA122F5DAULL},
    {"uavcan.equipment.air_data.StaticPressure", HK_DSDL::Kind::Message, 1028,
     0xCDC7C43412BDC89AULL},
    {"uavcan.equipment.ahrs.MagneticFieldStrength2", HK_DSDL::Kind::Message, 1002,
     0xB6AC0C442430297EULL},
    {"dronecan.sensors.rc.RCInput", HK_DSDL::Kind::Message, 1140, 0x771555E596AAB4CFULL},
    {"uavcan.protocol.NodeStatus", HK_DSDL::Kind::Message, 341, 0x0F0868D0C1A7C6F1ULL},
    {"uavcan.protocol.GetNodeInfo", HK_DSDL::Kind::Request, 1, 0xEE468A8121C46A9EULL},
    {"uavcan.protocol.GetNodeInfo", HK_DSDL::Kind::Response, 1, 0xEE468A8121C46A9EULL},
    {"uavcan.protocol.dynamic_node_id.Allocation", HK_DSDL::Kind::Message, 1,
     0x0B2A812620A11D40ULL},
    {"uavcan.protocol.param.GetSet", HK_DSDL::Kind::Request, 11, 0xA7B622F939D1A4D5ULL},
    {"uavcan.protocol.param.ExecuteOpcode", HK_DSDL::Kind::Request, 10, 0x3B131AC5EB69D2CDULL},
    {"uavcan.protocol.RestartNode", HK_DSDL::Kind::Request, 5, 0x569E05394A3017F0ULL},
    {"uavcan.protocol.GetTransportStats", HK_DSDL::Kind::Request, 4, 0xBE6F76A7EC312B04ULL},
    {"uavcan.protocol.debug.LogMessage", HK_DSDL::Kind::Message, 16383, 0xD654A48E0C049D75ULL},
    {"uavcan.equipment.esc.RawCommand", HK_DSDL::Kind::Message, 1030, 0x217F5C87D7EC951DULL},
    {"uavcan.equipment.esc.Status", HK_DSDL::Kind::Message, 1034, 0xA9AF28AEA2FBB254ULL},
    {"uavcan.equipment.actuator.ArrayCommand", HK_DSDL::Kind::Message, 1010, 0xD8A7486238EC3AF3ULL},
    {"uavcan.equipment.actuator.Status", HK_DSDL::Kind::Message, 1011, 0x5E9BBA44FAF1EA04ULL},
    {"uavcan.equipment.power.BatteryInfo", HK_DSDL::Kind::Message, 1092, 0x249C26548A711966ULL},
    {"uavcan.equipment.safety.ArmingStatus", HK_DSDL::Kind::Message, 1100, 0x8700F375556A8003ULL},
    {"uavcan.equipment.range_sensor.Measurement", HK_DSDL::Kind::Message, 1050,
     0x68FFFE70FC771952ULL},
    {"uavcan.equipment.indication.LightsCommand", HK_DSDL::Kind::Message, 1081,
     0x2031D93C8BDD1EC4ULL},
    {"halvark.indication.SafetyState", HK_DSDL::Kind::Message, 20000, 0xE965701A95A1A6A1ULL},
    {"halvark.indication.NotifyState", HK_DSDL::Kind::Message, 20007, 0x631F2A9C1651FDECULL},
    {"halvark.indication.Button", HK_DSDL::Kind::Message, 20001, 0x0645A46EFBA7466EULL},
    {"halvark.equipment.trafficmonitor.TrafficReport", HK_DSDL::Kind::Message, 20790,
     0x68E45DB60B6981F8ULL},
    {"halvark.gnss.Heading", HK_DSDL::Kind::Message, 20002, 0x315CAE39ECED3412ULL},
    {"halvark.gnss.Status", HK_DSDL::Kind::Message, 20003, 0xBA3CB4ABBB007F69ULL},
    {"halvark.gnss.MovingBaselineData", HK_DSDL::Kind::Message, 20005, 0x09F323748C32133AULL},
    {"halvark.gnss.RelPosHeading", HK_DSDL::Kind::Message, 20006, 0xA1727AF295F94478ULL},
    {"com.flowmaker.equipment.flow.Measurement", HK_DSDL::Kind::Message, 20200,
     0x6A908866BCB49C18ULL},
};

// Looks each expected row up and compares it field by field. In DroneCAN the signature seeds the
// CRC of multi-frame transfers, so a record with a wrong one would not be understood by nodes that
// use the right one.
TEST(DSDLSignatures, MatchPublishedAndFixedValues)
{
    for (const SignatureCase &c : CASES) {
        const HK_DSDL::TableEntry *e = find(c.name, c.kind);
        // ASSERT rather than EXPECT, since the lines below dereference e. A missing type therefore
        // ends the test, and the rows after it are not checked in that run.
        ASSERT_NE(e, nullptr) << c.name;
        EXPECT_EQ(e->signature, c.signature) << c.name;
        EXPECT_EQ(e->id, c.id) << c.name;
        // Checked beside the id because the number alone does not say whether the type has a
        // default id.
        EXPECT_TRUE(e->has_id) << c.name;
    }
}

// A type only nested in others has no default id but is still generated.
TEST(DSDLSignatures, NestedOnlyTypesCarryNoId)
{
    // Looked up as a Message, the kind under which this nested type is listed.
    const HK_DSDL::TableEntry *e = find("uavcan.protocol.param.Value", HK_DSDL::Kind::Message);
    ASSERT_NE(e, nullptr);
    EXPECT_FALSE(e->has_id);
}

// Largest payloads, from the definitions by hand: NodeStatus is
// 32 + 2 + 3 + 3 + 16 bits; Allocation 7 + 1 + 5 (length of up to 16) +
// 16 * 8 bits; RawCommand 5 (length of up to 20) + 20 * 14 bits.
TEST(DSDLSignatures, MaximumSizes)
{
    // Expected sizes in whole bytes. Adding 7 before dividing by 8 rounds a partial byte up:
    // Allocation has 7 + 1 + 5 + 128 = 141 bits, which gives 148 / 8 = 18 bytes, and RawCommand
    // has 285 bits, which gives 292 / 8 = 36. NodeStatus fills its 56 bits exactly, and a request
    // without fields takes 0 bytes.
    struct {
        const char *name;
        HK_DSDL::Kind kind;
        uint32_t bytes;
    } const cases[] = {
        {"uavcan.protocol.NodeStatus", HK_DSDL::Kind::Message, 7},
        {"uavcan.protocol.dynamic_node_id.Allocation", HK_DSDL::Kind::Message,
         (7 + 1 + 5 + 128 + 7) / 8},
        {"uavcan.equipment.esc.RawCommand", HK_DSDL::Kind::Message, (5 + 20 * 14 + 7) / 8},
        {"uavcan.protocol.GetNodeInfo", HK_DSDL::Kind::Request, 0},
    };
    for (const auto &c : cases) {
        const HK_DSDL::TableEntry *e = find(c.name, c.kind);
        ASSERT_NE(e, nullptr) << c.name;
        // max_size is compared exactly, so a bound that is merely large enough fails as well.
        EXPECT_EQ(e->max_size, c.bytes) << c.name;
    }
}

} // namespace

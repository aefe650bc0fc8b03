#pragma once
// The DroneCAN messages the battery monitors take, the generated records
// of uavcan.equipment.power.BatteryInfo (1092),
// halvark.equipment.power.BatteryInfoAux (20004) and mppt.Stream (20009)
// under the names the monitors use (float16 fields arrive as float).
// HK_BattMonitor_ServiceClient is how a backend sends the mppt.OutputEnable
// request (service 240); the DroneCAN node implements it.

#include "dronecan/halvark/equipment/power/BatteryInfoAux.hpp"
#include "dronecan/mppt/Stream.hpp"
#include "dronecan/uavcan/equipment/power/BatteryInfo.hpp"

#include <cstdint>

typedef HK_DSDL::uavcan::equipment::power::BatteryInfo HK_DC_BatteryInfo;
typedef HK_DSDL::halvark::equipment::power::BatteryInfoAux HK_DC_BatteryInfoAux;
typedef HK_DSDL::mppt::Stream HK_DC_MpptStream;

// Sends mppt.OutputEnable requests (enable / disable) to a node.
class HK_BattMonitor_ServiceClient {
public:
    virtual bool send_output_enable(uint8_t node_id, bool enable, bool disable) = 0;

protected:
    ~HK_BattMonitor_ServiceClient() = default;
};

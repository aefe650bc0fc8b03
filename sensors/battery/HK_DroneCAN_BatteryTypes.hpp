#pragma once
// The decoded DroneCAN messages the battery monitors take, declared by
// hand from their definitions (uavcan.equipment.power.BatteryInfo 1092,
// halvark.equipment.power.BatteryInfoAux 20004, mppt.Stream 20009 and
// the mppt.OutputEnable service 240) until the CAN node's decoder
// provides them; field names and units follow the definitions (float16
// fields arrive as float). HK_BattMonitor_ServiceClient is how a
// backend sends the output-enable request; the CAN node implements it.

#include <cstdint>

struct HK_DC_BatteryInfo {
    float temperature;         // K
    float voltage;             // V
    float current;             // A
    float average_power_10sec; // W
    float remaining_capacity_wh;
    float full_charge_capacity_wh;
    float hours_to_full_charge;
    uint16_t status_flags;
    uint8_t state_of_health_pct; // 127 unknown
    uint8_t state_of_charge_pct; // 127 unknown
    uint8_t state_of_charge_pct_stdev;
    uint8_t battery_id;
    uint32_t model_instance_id;
};

struct HK_DC_BatteryInfoAux {
    uint64_t timestamp_usec;
    uint8_t voltage_cell_len;
    float voltage_cell[255]; // V
    uint16_t cycle_count;
    uint16_t over_discharge_count;
    float max_current;     // A
    float nominal_voltage; // V
    bool is_powering_off;
    uint8_t battery_id;
};

struct HK_DC_MpptStream {
    static constexpr uint8_t OV_FAULT = 1;
    static constexpr uint8_t UV_FAULT = 2;
    static constexpr uint8_t OC_FAULT = 4;
    static constexpr uint8_t OT_FAULT = 8;
    uint8_t fault_flags;
    int8_t temperature; // °C
    float input_voltage;
    float input_current;
    float input_power;
    float output_voltage;
    float output_current;
    float output_power;
};

// Sends mppt.OutputEnable requests (enable / disable) to a node.
class HK_BattMonitor_ServiceClient {
public:
    virtual bool send_output_enable(uint8_t node_id, bool enable, bool disable) = 0;

protected:
    ~HK_BattMonitor_ServiceClient() = default;
};

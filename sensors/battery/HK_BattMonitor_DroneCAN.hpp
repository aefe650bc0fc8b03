#pragma once
// HK_BattMonitor_DroneCAN (MONITOR 8): a battery, or an MPPT solar
// charger, that reports over DroneCAN. The CAN thread hands each decoded
// message to the static handlers, which find the instance bound to the
// sending node and battery id (binding the first free MONITOR 8 instance
// whose SERIAL_NUM is -1 or the id) and fill its interim record under the
// backend's semaphore; read() (main thread) copies the record into the
// state. MPPT chargers can have their output switched; a request is sent
// again every second until the node confirms it.
//
// Context: handlers on the CAN thread; everything else main thread.

#include "hal/Semaphore.hpp"
#include "sensors/battery/HK_BattMonitor_Backend.hpp"
#include "sensors/battery/HK_DroneCAN_BatteryTypes.hpp"

class HK_BattMonitor_DroneCAN : public HK_BattMonitor_Backend {
public:
    HK_BattMonitor_DroneCAN(HK_BattMonitor &mon, HK_BattMonitor::BattMonitor_State &mon_state,
                            HK_BattMonitor_Params &params);
    ~HK_BattMonitor_DroneCAN() override { delete _sem; }

    void read() override;
    bool has_current() const override { return true; }
    bool has_consumed_energy() const override { return true; }
    bool has_cell_voltages() const override { return _has_cell_voltages; }
    bool has_temperature() const override { return _has_temperature; }
    bool has_time_remaining() const override { return _has_time_remaining; }
    bool capacity_remaining_pct(uint8_t &percentage) const override;
    bool get_cycle_count(uint16_t &cycles) const override;
    bool reset_remaining(float percentage) override;
    uint32_t get_mavlink_fault_bitmask() const override;
    void mppt_set_powered_state(bool power_on) override;

    // The service client for output requests (borrowed; null: none).
    static void set_service_client(HK_BattMonitor_ServiceClient *client) { _client = client; }

    // Message handlers (CAN thread): node identifies the receiving CAN
    // node, node_id the sender.
    static void handle_battery_info(const void *node, uint8_t node_id,
                                    const HK_DC_BatteryInfo &msg);
    static void handle_battery_info_aux(const void *node, uint8_t node_id,
                                        const HK_DC_BatteryInfoAux &msg);
    static void handle_mppt_stream(const void *node, uint8_t node_id, const HK_DC_MpptStream &msg);
    // The node's answer to an output request.
    static void handle_output_enable_response(const void *node, uint8_t node_id, bool enabled);

    // The instance bound to (node, node_id, battery_id), binding a free
    // one; null when none matches.
    static HK_BattMonitor_DroneCAN *get_dronecan_backend(const void *node, uint8_t node_id,
                                                         uint8_t battery_id);

    static const HK_Param::GroupInfo var_info[];

    HK_Float _curr_mult; // CURR_MULT: scale of the reported current, default 1

private:
    static constexpr uint8_t SOC_UNKNOWN = 127;

    bool use_can_soc() const;
    void take() const;
    void give() const;
    void update_interim_from_info(const HK_DC_BatteryInfo &msg);
    void update_interim_from_aux(const HK_DC_BatteryInfoAux &msg);
    void update_interim_from_mppt(const HK_DC_MpptStream &msg);
    void send_output_request(bool power_on, bool retry);
    void check_mppt_power_state();

    static HK_BattMonitor_ServiceClient *_client;

    HK_HAL::Semaphore *_sem = nullptr; // owned (from the board's new_semaphore)
    HK_BattMonitor::BattMonitor_State _interim = {};
    const void *_node = nullptr;
    uint8_t _node_id = 0;
    bool _bound = false;
    uint8_t _soc = SOC_UNKNOWN;
    uint16_t _cycle_count = 0;
    bool _has_cycle_count = false;
    bool _has_cell_voltages = false;
    bool _has_time_remaining = false;
    bool _has_temperature = false;
    bool _aux_seen = false;
    uint32_t _last_info_us = 0;
    float _remaining_wh = 0.0f;
    float _full_wh = 0.0f;
    // MPPT.
    bool _is_mppt = false;
    uint8_t _mppt_faults = 0;
    bool _mppt_requested_on = false;
    uint32_t _mppt_request_ms = 0; // 0: nothing pending
    bool _mppt_was_armed = false;
};

#pragma once
// HK_DroneCAN: the vehicle's node on the DroneCAN bus, the protocol driver
// the CAN manager creates for CAN_D1_PROTOCOL 1. It owns the transport
// (CanardInterface) over a pool of CAN_D1_UC_POOL bytes, announces itself
// (NodeStatus at 1 Hz, GetNodeInfo answers), publishes the safety, arming
// and notification state, sends ESC commands from the main thread on every
// output push and actuator commands from its own thread, asks other nodes
// for their parameters, and reports ESC and actuator status into the ESC
// telemetry store and the log.
//
// Other components reach the bus through it: get_dronecan() finds it, its
// publishers send, and receive handlers are added to the handler list of
// its driver index.
//
// Unique id: the chip's id bytes (12 on this board), then zeros up to 16
// bytes, with the node id added (mod 256) to the last byte the board gives;
// GetNodeInfo answers with these 16 bytes.
//
// Threads: init() on the main thread, once; SRV_push_servos() on the main
// thread; loop() forever on the node thread "dronecan_<index>". The output
// lock guards the output state between the two; the parameter and save
// locks guard the remote-parameter requests. Received-message callbacks
// run on the node thread.

#include "can/CanardInterface.hpp"
#include "can/HK_CANDriver.hpp"
#include "can/HK_DroneCAN_DNA_Server.hpp"
#include "core/param/HK_Param.hpp"
#include "core/param/HK_ParamT.hpp"
#include "hal/Functor.hpp"
#include "hal/Semaphore.hpp"
#include "io/esc_telem/HK_ESC_Telem_Backend.hpp"
#include "platform/dronecan/CanardPublisher.hpp"
#include "platform/dronecan/CanardService.hpp"
#include "platform/dronecan/CanardSubscriber.hpp"
#include "platform/dronecan/HK_DroneCANNodeIface.hpp"
#include "sensors/battery/HK_DroneCAN_BatteryTypes.hpp"

#include "dronecan/dronecan/protocol/CanStats.hpp"
#include "dronecan/dronecan/protocol/Stats.hpp"
#include "dronecan/dronecan/sensors/rc/RCInput.hpp"
#include "dronecan/mppt/OutputEnable.hpp"
#include "dronecan/halvark/equipment/trafficmonitor/TrafficReport.hpp"
#include "dronecan/halvark/indication/Button.hpp"
#include "dronecan/halvark/indication/NotifyState.hpp"
#include "dronecan/halvark/indication/SafetyState.hpp"
#include "dronecan/uavcan/equipment/actuator/ArrayCommand.hpp"
#include "dronecan/uavcan/equipment/actuator/Status.hpp"
#include "dronecan/uavcan/equipment/esc/RawCommand.hpp"
#include "dronecan/uavcan/equipment/esc/Status.hpp"
#include "dronecan/uavcan/equipment/gnss/RTCMStream.hpp"
#include "dronecan/uavcan/equipment/hardpoint/Command.hpp"
#include "dronecan/uavcan/equipment/indication/BeepCommand.hpp"
#include "dronecan/uavcan/equipment/indication/LightsCommand.hpp"
#include "dronecan/uavcan/equipment/safety/ArmingStatus.hpp"
#include "dronecan/uavcan/protocol/GetNodeInfo.hpp"
#include "dronecan/uavcan/protocol/NodeStatus.hpp"
#include "dronecan/uavcan/protocol/RestartNode.hpp"
#include "dronecan/uavcan/protocol/debug/LogMessage.hpp"
#include "dronecan/uavcan/protocol/param/ExecuteOpcode.hpp"
#include "dronecan/uavcan/protocol/param/GetSet.hpp"

#include <cstdint>

class HK_DroneCAN : public HK_CANDriver,
                    public HK_ESC_Telem_Backend,
                    public HK_DroneCANNodeIface,
                    public HK_BattMonitor_ServiceClient {
public:
    static constexpr uint8_t NUM_CHANNELS = 16;
    static constexpr uint8_t UNIQUE_ID_LEN = 16;
    static constexpr uint8_t MAX_ARRAY_COMMANDS = 15;
    static constexpr uint8_t MAX_PARAM_NAME = 92;
    static constexpr uint32_t PARAM_TIMEOUT_MS = 100;
    static constexpr uint32_t STATUS_PERIOD_MS = 1000;
    static constexpr uint32_t SAFETY_PERIOD_MS = 500;
    static constexpr uint32_t THREAD_STACK = 4096;
    static constexpr uint8_t STARTUP_ANNOUNCEMENTS = 5;

    // CAN_D1_UC_OPTION bits.
    enum Option : uint16_t {
        DNA_CLEAR_DATABASE = 1U << 0,
        DNA_IGNORE_DUPLICATE_NODE = 1U << 1,
        DNA_IGNORE_UNHEALTHY_NODE = 1U << 3,
        USE_ACTUATOR_PWM = 1U << 4,
        SEND_STATS = 1U << 8,
    };

    // Called with the node, its id, the parameter's name and its value;
    // true asks the node to set the parameter to the value as left.
    typedef Functor<bool, HK_DroneCAN *, const uint8_t, const char *, int32_t &> ParamGetSetIntCb;
    // Called with the node, its id and whether the save succeeded.
    typedef Functor<void, HK_DroneCAN *, const uint8_t, bool> ParamSaveCb;

    // Builds the transport, publishers, server, clients and subscribers on
    // the handler list of driver_index and applies the parameter defaults.
    // No board services are used (safe before the board starts).
    explicit HK_DroneCAN(uint8_t driver_index);
    ~HK_DroneCAN() override;
    HK_DroneCAN(const HK_DroneCAN &) = delete;
    HK_DroneCAN &operator=(const HK_DroneCAN &) = delete;

    // The running node: driver 0 while the CAN manager runs DroneCAN, else
    // null.
    static HK_DroneCAN *get_dronecan(uint8_t driver_index);

    // Start-up, once, main thread (see DESIGN.md for the steps). Blocks for
    // about 5 s while the node announces itself. Failures go to the CAN
    // text log and leave the node uninitialised.
    void init(uint8_t driver_index, bool enable_filters) override;
    bool add_interface(HK_HAL::CANIface *can_iface) override;
    bool add_11bit_driver(CANSensor *sensor) override;
    // Standard-id frames only (an extended frame is refused).
    bool write_aux_frame(HK_HAL::CANFrame &out_frame, uint64_t timeout_us) override;

    // The node thread's body: never returns on the board.
    void loop();
    // One pass of the loop after the wait (tests drive it directly).
    void loop_once();

    // Output push, main thread: takes the pulses of the 16 channels, the
    // masks in force and sends the ESC commands at once.
    void SRV_push_servos();

    // Remote parameters, one at a time; false while one is pending.
    bool get_parameter_on_node(uint8_t node_id, const char *name, ParamGetSetIntCb *cb);
    bool save_parameters_on_node(uint8_t node_id, ParamSaveCb *cb);
    bool send_reboot_request(uint8_t node_id);
    // The same for drivers below the node (HK_DroneCANNodeIface).
    bool request_param_int(uint8_t node_id, const char *name, ParamIntReply reply,
                           void *ctx) override;
    bool request_param_save(uint8_t node_id, ParamSaveReply reply, void *ctx) override;
    bool request_restart(uint8_t node_id) override { return send_reboot_request(node_id); }
    // An MPPT charger's output switched (the battery monitor's requests).
    bool send_output_enable(uint8_t node_id, bool enable, bool disable) override;
    bool broadcast_rtcm(const HK_DSDL::uavcan::equipment::gnss::RTCMStream &msg) override
    {
        return rtcm_stream.broadcast(msg);
    }

    // True when arming may go on as far as the bus is concerned; otherwise
    // the reason in buffer (the arming checks put "DroneCAN: " in front).
    bool prearm_check(char *buffer, size_t length) const
    {
        return _dna_server.prearm_check(buffer, length);
    }
    HK_DroneCAN_DNA_Server &dna_server() { return _dna_server; }

    // True when the option bit is set; the bit is then cleared and saved.
    bool check_and_reset_option(Option option);
    bool option_is_set(Option option) const { return (uint16_t(_options.get()) & option) != 0; }

    bool initialized() const { return _initialized; }
    uint8_t get_driver_index() const override { return _driver_index; }
    CanardInterface &get_canard_iface() override { return _canard; }
    const uint8_t *unique_id() const { return _unique_id; }
    const char *node_name() const { return _node_name; }
    uint32_t esc_sent() const { return _srv_send_count; }
    uint32_t actuator_sent() const { return _actuator_send_count; }
    uint32_t send_failures() const { return _fail_send_count; }

    // RawCommand value of pulse (µs) for an ESC, reversible or one-way.
    static int16_t scale_esc_output(uint16_t pulse_us, bool reversible);
    // ArrayCommand value of a unitless command for pulse (µs).
    static float scale_actuator_output(uint16_t pulse_us);

    static const HK_Param::GroupInfo var_info[];

    HK_Int8 _node;            // CAN_D1_UC_NODE: own node id, 1..125
    HK_Int32 _servo_bm;       // CAN_D1_UC_SRV_BM: channels sent as actuator commands
    HK_Int32 _esc_bm;         // CAN_D1_UC_ESC_BM: channels sent as ESC commands
    HK_Int16 _servo_rate_hz;  // CAN_D1_UC_SRV_RT: actuator command rate, Hz
    HK_Int16 _options;        // CAN_D1_UC_OPTION: Option bits
    HK_Int16 _notify_rate_hz; // CAN_D1_UC_NTF_RT: NotifyState rate, Hz (0 off)
    HK_Int8 _esc_offset;      // CAN_D1_UC_ESC_OF: first ESC channel, 0..16
    HK_Int16 _pool_size;      // CAN_D1_UC_POOL: transport pool, bytes
    HK_Int32 _esc_rv;         // CAN_D1_UC_ESC_RV: reversible ESC channels
    HK_Int16 _relay_rate_hz;  // CAN_D1_UC_RLY_RT: hardpoint command rate, Hz (0 off)

    Canard::Publisher<HK_DSDL::uavcan::equipment::indication::LightsCommand> rgb_led;
    Canard::Publisher<HK_DSDL::uavcan::equipment::indication::BeepCommand> buzzer;
    Canard::Publisher<HK_DSDL::uavcan::equipment::gnss::RTCMStream> rtcm_stream;
    Canard::Publisher<HK_DSDL::uavcan::equipment::hardpoint::Command> relay_hardpoint;

protected:
    // The world the node reads; tests replace these.
    // 0 no safety switch, 1 safety on, 2 safety off.
    virtual uint8_t safety_state() const;
    virtual bool system_armed() const;
    // BRD_SAFETY_MASK; false when the board configuration is absent.
    virtual bool board_safety_mask(uint32_t &mask) const;
    // The board's id bytes (at most 16) and their count; false when none.
    virtual bool board_unique_id(uint8_t id[UNIQUE_ID_LEN], uint8_t &len) const;
    // The pulse (µs) of output channel ch; false when it has no function.
    virtual bool channel_pulse(uint8_t ch, uint16_t &pulse_us) const;
    virtual float vehicle_yaw_deg() const;
    // A safety button press of press_time; toggles the board's safety when
    // the board allows it.
    virtual void safety_button_pressed(uint8_t press_time);
    // The relays' next hardpoint command after index (round-robin); false
    // when no hardpoint is in use or there are no relays.
    virtual bool next_hardpoint(uint8_t &index, uint8_t &hardpoint_id, uint16_t &command) const;
    // Starts the node thread; false on failure.
    virtual bool start_thread(const char *name);
    // The transport cycle for timeout_ms.
    virtual void run_transport(uint32_t timeout_ms) { _canard.process(timeout_ms); }

private:
    bool create_pool();
    void make_unique_id(const uint8_t *id, uint8_t len);
    void subscribe_sensors();
    void set_priorities();
    void send_node_status();
    void send_stats();
    void send_safety_and_arming();
    void send_notify_state();
    void send_esc();
    void send_actuators();
    void send_hardpoint();
    void send_parameter_request();
    void send_save_request();
    void log_can_stats();

    static void handle_button(void *ctx, const Canard::RxTransfer &t,
                              const HK_DSDL::halvark::indication::Button &msg);
    static void
    handle_traffic(void *ctx, const Canard::RxTransfer &t,
                   const HK_DSDL::halvark::equipment::trafficmonitor::TrafficReport &msg);
    static void handle_actuator_status(void *ctx, const Canard::RxTransfer &t,
                                       const HK_DSDL::uavcan::equipment::actuator::Status &msg);
    static void handle_esc_status(void *ctx, const Canard::RxTransfer &t,
                                  const HK_DSDL::uavcan::equipment::esc::Status &msg);
    static void handle_log_message(void *ctx, const Canard::RxTransfer &t,
                                   const HK_DSDL::uavcan::protocol::debug::LogMessage &msg);
    // Battery and MPPT messages to the battery monitor's DroneCAN
    // backends, and the charger's answer to an output request.
    static void handle_battery_info(void *ctx, const Canard::RxTransfer &t,
                                    const HK_DC_BatteryInfo &msg);
    static void handle_battery_info_aux(void *ctx, const Canard::RxTransfer &t,
                                        const HK_DC_BatteryInfoAux &msg);
    static void handle_mppt_stream(void *ctx, const Canard::RxTransfer &t,
                                   const HK_DC_MpptStream &msg);
    static void handle_output_enable_response(void *ctx, const Canard::RxTransfer &t,
                                              const HK_DSDL::mppt::OutputEnable::Response &rsp);
    // RC input to the RC front end's DroneCAN decoder (when enabled).
    static void handle_rc_input(void *ctx, const Canard::RxTransfer &t,
                                const HK_DSDL::dronecan::sensors::rc::RCInput &msg);
    static bool handle_node_info_request(void *ctx, const Canard::RxTransfer &t,
                                         const HK_DSDL::uavcan::protocol::GetNodeInfo::Request &req,
                                         HK_DSDL::uavcan::protocol::GetNodeInfo::Response &rsp);
    static void
    handle_param_get_set_response(void *ctx, const Canard::RxTransfer &t,
                                  const HK_DSDL::uavcan::protocol::param::GetSet::Response &rsp);
    static void handle_param_save_response(
        void *ctx, const Canard::RxTransfer &t,
        const HK_DSDL::uavcan::protocol::param::ExecuteOpcode::Response &rsp);
    static void
    handle_restart_response(void *ctx, const Canard::RxTransfer &t,
                            const HK_DSDL::uavcan::protocol::RestartNode::Response &rsp);

    const uint8_t _driver_index;
    CanardInterface _canard;
    HK_DroneCAN_DNA_Server _dna_server;
    bool _initialized = false;
    bool _init_called = false;
    uint8_t *_pool = nullptr;
    char _thread_name[13] = {};
    char _node_name[81] = {};
    uint8_t _unique_id[UNIQUE_ID_LEN] = {};
    HK_DSDL::uavcan::protocol::NodeStatus _node_status{};

    HK_HAL::Semaphore *_output_sem = nullptr;
    HK_HAL::Semaphore *_param_sem = nullptr;
    HK_HAL::Semaphore *_save_sem = nullptr;

    // Output state (output lock).
    struct {
        uint16_t pulse;
        bool esc_pending;
        bool servo_pending;
    } _channels[NUM_CHANNELS] = {};
    uint32_t _servo_bm_in_force = 0;
    uint32_t _esc_bm_in_force = 0;
    uint64_t _last_servo_send_us = 0;
    uint32_t _srv_send_count = 0;
    uint32_t _actuator_send_count = 0;
    uint32_t _fail_send_count = 0;

    // Remote parameter request (parameter lock).
    ParamGetSetIntCb *_param_int_cb = nullptr;
    HK_DSDL::uavcan::protocol::param::GetSet::Request _param_req{};
    uint8_t _param_node = 0;
    bool _param_sent = true;
    uint32_t _param_request_ms = 0;
    // A driver's remote requests, called through these Functors.
    bool remote_int_reply(HK_DroneCAN *node, const uint8_t node_id, const char *name,
                          int32_t &value);
    void remote_save_reply(HK_DroneCAN *node, const uint8_t node_id, bool success);
    ParamGetSetIntCb _remote_int_cb;
    ParamSaveCb _remote_save_cb;
    ParamIntReply _remote_int_reply = nullptr;
    void *_remote_int_ctx = nullptr;
    ParamSaveReply _remote_save_reply = nullptr;
    void *_remote_save_ctx = nullptr;
    // Remote save request (save lock).
    ParamSaveCb *_save_cb = nullptr;
    HK_DSDL::uavcan::protocol::param::ExecuteOpcode::Request _save_req{};
    uint8_t _save_node = 0;
    bool _save_sent = true;

    uint32_t _last_status_ms = 0;
    uint32_t _last_safety_ms = 0;
    uint32_t _last_notify_ms = 0;
    uint32_t _last_stats_log_ms = 0;
    uint32_t _last_relay_ms = 0;
    uint8_t _relay_index = 0;

    Canard::Publisher<HK_DSDL::uavcan::protocol::NodeStatus> _node_status_pub;
    Canard::Publisher<HK_DSDL::dronecan::protocol::Stats> _stats_pub;
    Canard::Publisher<HK_DSDL::dronecan::protocol::CanStats> _can_stats_pub;
    Canard::Publisher<HK_DSDL::uavcan::equipment::actuator::ArrayCommand> _act_out_array;
    Canard::Publisher<HK_DSDL::uavcan::equipment::esc::RawCommand> _esc_raw;
    Canard::Publisher<HK_DSDL::halvark::indication::SafetyState> _safety_state_pub;
    Canard::Publisher<HK_DSDL::uavcan::equipment::safety::ArmingStatus> _arming_status_pub;
    Canard::Publisher<HK_DSDL::halvark::indication::NotifyState> _notify_state_pub;

    Canard::Server<HK_DSDL::uavcan::protocol::GetNodeInfo> _node_info_server;
    Canard::Client<HK_DSDL::uavcan::protocol::param::GetSet> _param_get_set_client;
    Canard::Client<HK_DSDL::uavcan::protocol::param::ExecuteOpcode> _param_save_client;
    Canard::Client<HK_DSDL::uavcan::protocol::RestartNode> _restart_node_client;

    Canard::Subscriber<HK_DSDL::halvark::indication::Button> _button_sub;
    Canard::Subscriber<HK_DSDL::halvark::equipment::trafficmonitor::TrafficReport> _traffic_sub;
    Canard::Subscriber<HK_DSDL::uavcan::equipment::actuator::Status> _actuator_status_sub;
    Canard::Subscriber<HK_DSDL::uavcan::equipment::esc::Status> _esc_status_sub;
    Canard::Subscriber<HK_DSDL::uavcan::protocol::debug::LogMessage> _log_message_sub;
    Canard::Subscriber<HK_DSDL::dronecan::sensors::rc::RCInput> _rc_input_sub;
    Canard::Subscriber<HK_DC_BatteryInfo> _battery_info_sub;
    Canard::Subscriber<HK_DC_BatteryInfoAux> _battery_info_aux_sub;
    Canard::Subscriber<HK_DC_MpptStream> _mppt_stream_sub;
    Canard::Client<HK_DSDL::mppt::OutputEnable> _mppt_output_client;
};

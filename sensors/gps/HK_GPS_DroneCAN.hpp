#pragma once
// HK_GPS_DroneCAN: GNSS receivers that are DroneCAN nodes. The node's
// subscribers (subscribe_msgs, from the node's start-up) hand the decoded
// Fix2, Auxiliary, Heading, Status, MovingBaselineData and RelPosHeading
// messages to static handlers on the CAN thread. The first two nodes heard
// are kept in a registry (entry 0 always holding the higher node id) and
// their ids stored in GPS_CAN_NODEID1/2; the front end's detection of an
// instance of type 9, 22 or 23 binds one of them (probe), honouring
// GPS1_CAN_OVRIDE/GPS2_CAN_OVRIDE. Each bound driver converts the messages
// into a private copy of its instance's record and read() (main thread)
// hands the copy to the front end. Corrections injected by the front end
// leave as RTCMStream messages of at most 128 bytes, one every 20 ms at
// most, from a 2400-byte ring. With GPS_AUTO_CONFIG 2 the driver sets the
// node's own GPS_TYPE and GPS_MB_ONLY_PORT, saves them and restarts it.
//
// A value a node sends that cannot be a measurement (a NaN or infinite
// velocity, accuracy, heading or dilution, a negative variance, a time
// before the GPS epoch, a latitude or longitude beyond the globe) marks
// that quantity absent in the record instead of reaching the estimator;
// dilutions beyond 16 bits are clamped to 65535.
//
// Locks: the registry's semaphore, then a driver's. Texts go to the CAN
// manager's text log (set_text_log, levels of that log) and to the ground
// station (HK_HAL::StatusTextSink).
//
// Context: handlers on the CAN thread; probe(), read(), inject_data() and
// backends_healthy() on the main thread.

#include "hal/ByteBuffer.hpp"
#include "platform/dronecan/CanardSubscriber.hpp"
#include "platform/dronecan/HK_DroneCANNodeIface.hpp"
#include "sensors/gps/HK_GPS_Backend.hpp"
#include "sensors/gps/RTCM3_Parser.hpp"

#include "dronecan/halvark/gnss/Heading.hpp"
#include "dronecan/halvark/gnss/MovingBaselineData.hpp"
#include "dronecan/halvark/gnss/RelPosHeading.hpp"
#include "dronecan/halvark/gnss/Status.hpp"
#include "dronecan/uavcan/equipment/gnss/Auxiliary.hpp"
#include "dronecan/uavcan/equipment/gnss/Fix2.hpp"

#include <cstdint>

class HK_GPS_DroneCAN : public HK_GPS_Backend {
public:
    typedef HK_DSDL::uavcan::equipment::gnss::Fix2 Fix2;
    typedef HK_DSDL::uavcan::equipment::gnss::Auxiliary Auxiliary;
    typedef HK_DSDL::halvark::gnss::Heading Heading;
    typedef HK_DSDL::halvark::gnss::Status Status;
    typedef HK_DSDL::halvark::gnss::MovingBaselineData MovingBaselineData;
    typedef HK_DSDL::halvark::gnss::RelPosHeading RelPosHeading;

    static constexpr uint8_t MAX_NODES = 2;
    // GPS time (ms) = UTC (ms) - this: the GPS epoch 1980-01-06 in Unix
    // ms, less the 18 leap seconds since.
    static constexpr uint64_t UNIX_TO_GPS_MS = 315964800000ULL - 18000ULL;
    static constexpr uint32_t MS_PER_WEEK = 604800000U;
    // Accuracies are limited to this, m (m/s).
    static constexpr float MAX_ACCURACY = 1000.0f;
    // Correction bytes the ring holds; more are lost.
    static constexpr uint32_t RTCM_RING_SIZE = 2400;
    static constexpr uint16_t RTCM_MAX_MSG = 128;
    static constexpr uint32_t RTCM_INTERVAL_MS = 20;
    // Corrections of a second receiver on the same bus as the first are
    // dropped while the first injected this recently.
    static constexpr uint32_t RTCM_SHARED_BUS_MS = 2000;
    static constexpr uint8_t RTCM_PROTOCOL_RTCM3 = 3;
    // Node GPS_TYPE values of a moving-baseline base and rover.
    static constexpr int32_t NODE_TYPE_MB_BASE = 17;
    static constexpr int32_t NODE_TYPE_MB_ROVER = 18;
    // GPS_DRV_OPTIONS bit: the nodes' moving-baseline data on their own port.
    static constexpr int16_t DRV_OPTION_MB_ONLY_PORT = 1 << 3;
    // GPS_AUTO_CONFIG value from which the nodes are configured.
    static constexpr int8_t AUTO_CONFIG_NODES = 2;
    // An unanswered configuration request is repeated after this, ms.
    static constexpr uint32_t CONFIG_RETRY_MS = 1000;
    // Status bits.
    static constexpr uint32_t STATUS_LOGGING = 1U << 0;
    static constexpr uint32_t STATUS_ARMABLE = 1U << 1;
    // Levels of the CAN text log (the CAN manager's LogLevel values).
    static constexpr uint8_t LOG_ERROR = 1;
    static constexpr uint8_t LOG_INFO = 3;
    typedef void (*TextLog)(uint8_t level, const char *tag, const char *fmt, ...);

    // Subscribes the six handlers on node (from the node's start-up; a
    // second call replaces the first subscribers). Returns null, or the
    // name of the subscriber that could not be allocated ("status_sub",
    // "moving_baseline_sub", "relposheading_sub"), which the caller treats
    // as the fatal allocation error.
    static const char *subscribe_msgs(HK_DroneCANNodeIface *node);
    // A driver for instance state.instance (0 or 1) bound to a registered
    // node, or null (none qualifies, GPS type not a DroneCAN one, no
    // memory). Main thread.
    static HK_GPS_Backend *probe(HK_GPS &gps, HK_GPS::GPS_State &state);
    // The node-id override checks of the arming checks; false and the
    // reason in failure_msg when one fails. Main thread.
    static bool backends_healthy(const HK_GPS &gps, char *failure_msg, uint16_t len);
    // The driver bound to (node, node_id); an unknown node is registered
    // (when an entry is free) and null returned. Under the registry lock.
    static HK_GPS_DroneCAN *get_dronecan_backend(HK_DroneCANNodeIface *node, uint8_t node_id);

    // The handlers (CAN thread): the registry, then the node's driver.
    static void handle_fix2(HK_DroneCANNodeIface *node, const Canard::RxTransfer &t,
                            const Fix2 &msg);
    static void handle_aux(HK_DroneCANNodeIface *node, const Canard::RxTransfer &t,
                           const Auxiliary &msg);
    static void handle_heading(HK_DroneCANNodeIface *node, const Canard::RxTransfer &t,
                               const Heading &msg);
    static void handle_status(HK_DroneCANNodeIface *node, const Canard::RxTransfer &t,
                              const Status &msg);
    static void handle_moving_baseline(HK_DroneCANNodeIface *node, const Canard::RxTransfer &t,
                                       const MovingBaselineData &msg);
    static void handle_relposheading(HK_DroneCANNodeIface *node, const Canard::RxTransfer &t,
                                     const RelPosHeading &msg);

    // The CAN manager's text log (null: texts are dropped).
    static void set_text_log(TextLog log) { _text_log = log; }
    // The node id of registry entry index, 0 when free (tests, reports).
    static uint8_t registered_node_id(uint8_t index);
    // Forgets every node and driver binding and drops the subscribers
    // (tests; in the firmware both live for the whole run).
    static void clear_registry();

    ~HK_GPS_DroneCAN() override;

    bool read() override;
    bool is_configured() override;
    void inject_data(const uint8_t *data, uint16_t len) override;
    bool is_healthy() const override;
    bool logging_healthy() const override;
    const char *name() const override { return _name; }
    bool get_RTCMV3(const uint8_t *&bytes, uint16_t &len) override;
    void clear_RTCMV3() override;
    bool get_error_codes(uint32_t &error_codes) const override;

    // The conversions, under the driver's lock (the handlers' work;
    // public for tests). local_us: the message's local arrival time.
    void handle_fix2_msg(const Fix2 &msg, uint64_t local_us);
    void handle_aux_msg(const Auxiliary &msg);
    void handle_heading_msg(const Heading &msg);
    void handle_status_msg(const Status &msg);
    void handle_moving_baseline_msg(const MovingBaselineData &msg, uint8_t node_id);
    void handle_relposheading_msg(const RelPosHeading &msg);
    // Sends queued corrections (at most one message per 20 ms).
    void send_rtcm();
    // Bytes waiting in the correction ring.
    uint32_t rtcm_pending() const;
    // The node-configuration step, 0..3 (3 finished).
    uint8_t config_step() const { return _cfg_step; }

private:
    HK_GPS_DroneCAN(HK_GPS &gps, HK_GPS::GPS_State &state, HK_GPS::GPS_Role role);

    struct Entry {
        HK_DroneCANNodeIface *node; // null: free
        uint8_t node_id;
        uint8_t instance;
        uint32_t last_inject_ms;
        HK_GPS_DroneCAN *driver; // null until bound
    };

    static HK_HAL::Semaphore *registry_sem();
    // Keeps entry 0 the higher node id; bound drivers learn their index.
    static void order_registry();
    static bool qualifies(const Entry &e, int32_t override_id);
    static void can_log(uint8_t level, const char *fmt, ...);

    void handle_velocity(float vn, float ve, float vd);
    void set_dops_from_pdop(float pdop);
    void do_config();
    static bool param_int_reply(void *ctx, HK_DroneCANNodeIface *node, uint8_t node_id,
                                const char *name, int32_t &value);
    static void param_save_reply(void *ctx, HK_DroneCANNodeIface *node, uint8_t node_id,
                                 bool success);

    static Entry _detected_modules[MAX_NODES];
    static TextLog _text_log;
    static Canard::Subscriber<Fix2> *_fix2_sub;
    static Canard::Subscriber<Auxiliary> *_aux_sub;
    static Canard::Subscriber<Heading> *_heading_sub;
    static Canard::Subscriber<Status> *_status_sub;
    static Canard::Subscriber<MovingBaselineData> *_moving_baseline_sub;
    static Canard::Subscriber<RelPosHeading> *_relposheading_sub;

    HK_GPS::GPS_State _interim_state;
    HK_HAL::Semaphore *_sem = nullptr;
    JitterCorrection _jitter{500, 100};
    uint8_t _detected_module = 0;
    HK_GPS::GPS_Role _role;
    char _name[16] = {};
    bool _new_data = false;
    bool _seen_message = false;
    bool _seen_fix2 = false;
    bool _seen_aux = false;
    bool _seen_status = false;
    bool _seen_relposheading = false;
    bool _healthy = false;
    uint32_t _status_flags = 0;
    uint32_t _error_codes = 0;
    uint8_t _cfg_step = 0;
    bool _requested = false;
    uint32_t _request_ms = 0;
    bool _param_changed = false;
    RTCM3_Parser *_rtcm3_parser = nullptr;
    ByteBuffer *_rtcm_ring = nullptr;
    uint32_t _last_rtcm_send_ms = 0;
};

#pragma once
// HK_CANManager (HK::can()): the configuration of the board's one CAN bus.
// At start-up it starts CAN interface 0 (shown to users as bus 1) when
// CAN_P1_DRIVER is 1 and puts the protocol driver of CAN_D1_PROTOCOL on it
// (driver slot 0), or leaves the slot to a simple CAN driver (CANSensor,
// MultiCAN) that claims it, or lets such a driver ride on the running
// driver for 11-bit frames (CAN_D1_PROTOCOL2).
//
// It also keeps the CAN text log (1024 bytes, overwritten from its start
// when full, read as "@SYS/can_log.txt"), forwards the bus traffic to a
// ground station that asked for it (CAN_FORWARD, CAN_FRAME, CANFD_FRAME,
// CAN_FILTER_MODIFY), and puts a ground station's frames on the bus.
//
// A ground station's frames reach actuators and, while forwarding, the
// local drivers; so none is accepted while the vehicle is armed, nor one
// that carries the source node id of the vehicle's own DroneCAN node. A
// refused frame is dropped, counted and reported in the text log once per
// arming.
//
// The vehicle owns the one object (a second stops the system with
// "HK_CANManager must be singleton") and calls init() once, after the
// board configuration and before the notification and sensor drivers.
// Drivers and the injection queue, once created, live until power-off.

#include "board_port/CANLogSink.hpp"
#include "can/HK_CAN.hpp"
#include "can/HK_CANDriver.hpp"
#include "core/param/HK_Param.hpp"
#include "core/param/HK_ParamT.hpp"
#include "hal/CANIface.hpp"
#include "hal/ObjectBuffer.hpp"
#include "hal/Semaphore.hpp"
#include "mavlink/HK_MAVLinkMessages.hpp"
#include "platform/mavlink/HK_MAVLink.hpp"

#include <cstdarg>
#include <cstdint>

class CANSensor;
class ExpandingString;
class HK_DroneCAN;
class HK_PiccoloCAN;

class HK_CANManager : private ChibiOS::CANLogSink {
public:
    enum LogLevel : uint8_t {
        LOG_NONE = 0,
        LOG_ERROR = 1,
        LOG_WARNING = 2,
        LOG_INFO = 3,
        LOG_DEBUG = 4,
    };

    static constexpr uint8_t NUM_IFACES = 1;
    static constexpr uint8_t NUM_DRIVERS = 1;
    static constexpr uint16_t LOG_BUFFER_SIZE = 1024;
    static constexpr uint8_t MAX_FILTER_IDS = 16;
    // Forwarding stops when no CAN_FORWARD came for this long (tested
    // every FORWARD_CHECK_FRAMES frames).
    static constexpr uint32_t FORWARD_TIMEOUT_MS = 5000;
    static constexpr uint8_t FORWARD_CHECK_FRAMES = 100;
    // Send flag of an injected frame: the interface keeps it from the
    // frame callback, so it never goes back to the ground station.
    static constexpr HK_HAL::CANIface::CanIOFlags INJECTED = 4;
    static constexpr uint32_t INJECT_DEADLINE_US = 2000;

    // One frame queued from a ground station (20 bytes).
    struct BufferFrame {
        uint8_t bus;
        HK_HAL::CANFrame frame;
    };

    // Applies the parameter defaults. Safe in a static constructor.
    HK_CANManager();
    virtual ~HK_CANManager();
    HK_CANManager(const HK_CANManager &) = delete;
    HK_CANManager &operator=(const HK_CANManager &) = delete;

    static HK_CANManager *get_singleton() { return _singleton; }

    // The board's interface for index 0 (borrowed, living until power-off),
    // installed in hal.can[0] when CAN is configured and the HAL has none.
    // Before init().
    void set_board_interface(HK_HAL::CANIface *iface) { _board_iface = iface; }

    // Start-up, once, main thread: the locks, the log buffer, the interface, the
    // driver of slot 0 and its init(). Texts in the CAN log. A second
    // created driver is a configuration error and a failed driver
    // allocation a fatal allocation error; both stop the system.
    void init();

    // A driver built elsewhere claims slot 0 for protocol; true when
    // CAN_P1_DRIVER is 1, protocol is CAN_D1_PROTOCOL, the slot is empty
    // and no driver was created. It then receives the interface and its
    // init(0, false) runs before this returns. Start-up.
    bool register_driver(HK_CAN::Protocol protocol, HK_CANDriver *driver);
    // A CANSensor asks the running driver to serve it for 11-bit frames;
    // true (driver_index 0) when CAN_P1_DRIVER is 1, protocol is
    // CAN_D1_PROTOCOL2 and the driver of slot 0 accepts it. Start-up.
    bool register_11bit_driver(HK_CAN::Protocol protocol, CANSensor *sensor, uint8_t &driver_index);

    // The protocol running in slot i (None when off) and its driver
    // (null when none).
    HK_CAN::Protocol get_driver_type(uint8_t i) const
    {
        return i < NUM_DRIVERS ? HK_CAN::Protocol(_driver_type_cache) : HK_CAN::None;
    }
    HK_CANDriver *get_driver(uint8_t i) const { return i < NUM_DRIVERS ? _driver : nullptr; }
    uint8_t get_num_drivers() const { return _num_drivers; }

    // Appends a line to the text log: prefix "\n<tag> ERROR :" (WARN,
    // INFO, DEBUG by level) and the text. Nothing without a log buffer, for
    // a level outside 1..4 or above CAN_LOGLEVEL. A line that may not fit
    // in the rest of the buffer starts again at its beginning; nothing is
    // written past its end. Any thread (takes the log lock).
    void log_text(LogLevel level, const char *tag, const char *fmt, ...)
        __attribute__((format(printf, 4, 5)));
    void log_textv(LogLevel level, const char *tag, const char *fmt, va_list ap);
    // Appends the log from its start to the write position to out; false,
    // with the status text "Log buffer not available" (error), without a
    // buffer.
    bool log_retrieve(ExpandingString &out);

    // CAN_FORWARD: param1 1 (bus 1) starts forwarding to the requester,
    // 0 stops it; true (ACCEPTED) for those, false (FAILED) for anything
    // else, including a value that is not a finite whole number. Main
    // thread.
    bool handle_can_forward(mavlink_channel_t chan, const mavlink_command_int_t &packet,
                            const mavlink_message_t &msg);
    // CAN_FRAME and CANFD_FRAME from a ground station: queued for the bus
    // (bus field 0 only); then the queue is drained. Other messages only
    // drain the queue. Main thread.
    void handle_can_frame(const mavlink_message_t &msg);
    // CAN_FILTER_MODIFY: changes the forwarding filter. Main thread.
    void handle_can_filter_modify(const mavlink_message_t &msg);
    // The interface's frame callback while forwarding (any thread that
    // sends or receives).
    void can_frame_callback(uint8_t bus, const HK_HAL::CANFrame &frame);
    // Sends what the injection queue holds until the interface refuses a
    // frame (it then stays queued). I/O and main threads.
    void process_frame_buffer();

    // The DroneCAN data type id an id word carries: 0 for an anonymous
    // frame (low byte 0), bits 16-23 for a service frame (bit 7), bits
    // 8-23 for a message frame.
    static uint16_t filter_type_id(uint32_t id_word);
    // The forwarding filter as it stands (sorted; null when empty).
    const uint16_t *filter_ids() const { return _filter_ids; }
    uint16_t filter_count() const { return _num_filter_ids; }
    bool forwarding() const { return _forward_active; }
    // Frames from a ground station refused since start-up.
    uint32_t refused_injections() const { return _refused_injections; }
    // The DroneCAN node id of this vehicle, for the impersonation check
    // (0: none). Set by the DroneCAN node when it starts.
    void set_own_node_id(uint8_t node_id) { _own_node_id = node_id; }

    static const HK_Param::GroupInfo var_info[];

    HK_Int8 _p1_driver;    // CAN_P1_DRIVER: 0 CAN off, 1 slot 1
    HK_Int32 _p1_bitrate;  // CAN_P1_BITRATE, bit/s
    HK_Int8 _d1_protocol;  // CAN_D1_PROTOCOL
    HK_Int8 _d1_protocol2; // CAN_D1_PROTOCOL2
    HK_Int8 _loglevel;     // CAN_LOGLEVEL, 0..4

protected:
    // The driver the manager creates for protocol (the DroneCAN node, its
    // parameters loaded), or null when this build has none for it; *allocation_failed is set
    // when it exists but could not be allocated.
    virtual HK_CANDriver *create_driver(HK_CAN::Protocol protocol, bool &allocation_failed);
    // The configuration and allocation stops (HK_BoardConfig); tests
    // record them instead.
    virtual void config_error(const char *text);
    virtual void allocation_error(const char *fmt, uint8_t n);
    // True while the vehicle is armed.
    virtual bool armed() const;

private:
    void interface_line(const char *text) override;
    bool retrieve(ExpandingString &out) override { return log_retrieve(out); }
    HK_HAL::CANIface *install_interface();
    bool create_frame_buffer();
    bool injection_allowed(const HK_HAL::CANFrame &frame);
    bool filter_modify(uint8_t operation, const uint16_t *ids, uint8_t num_ids);
    bool filter_passes(uint32_t id_word) const;
    void stop_forwarding();

    static HK_CANManager *_singleton;
    // The parameter table of the created DroneCAN node (null until then).
    static const HK_Param::GroupInfo *_dronecan_var_info;
    // The parameter table of the created PiccoloCAN driver (null until then).
    static const HK_Param::GroupInfo *_piccolo_var_info;

    HK_HAL::CANIface *_board_iface = nullptr;
    HK_CANDriver *_driver = nullptr;
    HK_DroneCAN *_dronecan = nullptr;  // the created node, for its parameters
    HK_PiccoloCAN *_piccolo = nullptr; // the created PiccoloCAN driver, likewise
    uint8_t _driver_type_cache = 0;
    uint8_t _num_drivers = 0;
    bool _driver_created = false;

    // Stands in for the locks until init() has the board's (none on a
    // board without semaphores, as in some tests).
    class NoLock : public HK_HAL::Semaphore {
    public:
        bool take(uint32_t) override { return true; }
        bool take_nonblocking() override { return true; }
        bool give() override { return true; }
    };
    NoLock _no_lock;
    HK_HAL::Semaphore *_sem = &_no_lock;
    HK_HAL::Semaphore *_log_sem = &_no_lock;
    HK_HAL::Semaphore *_forward_sem = &_no_lock;

    char *_log_buf = nullptr;
    uint32_t _log_pos = 0;

    bool _forward_active = false;
    uint8_t _forward_bus = 0;
    mavlink_channel_t _forward_chan = MAVLINK_COMM_0;
    uint8_t _forward_sysid = 0;
    uint8_t _forward_compid = 0;
    uint8_t _forward_count = 0;
    uint32_t _forward_request_ms = 0;
    uint16_t _num_filter_ids = 0;
    uint16_t *_filter_ids = nullptr;

    ObjectBuffer<BufferFrame> *_frame_buffer = nullptr;
    uint8_t _own_node_id = 0;
    uint32_t _refused_injections = 0;
    bool _refusal_logged = false;
    bool _was_armed = false;
};

namespace HK {
// The CAN manager; stops the system with "CANManager used before
// allocation." when none exists.
HK_CANManager &can();
} // namespace HK

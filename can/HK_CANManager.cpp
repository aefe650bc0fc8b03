/*
 * Runs the board's CAN interface and the single protocol driver slot on it, with a text log and a
 * two-way frame link to a ground station around them. init() makes the locks, opens the log,
 * starts the interface and creates the driver that D1_PROTOCOL names; other components may claim
 * the free slot through register_driver() or ride on its driver through register_11bit_driver().
 * Bus frames reach the ground station through can_frame_callback() and the id filter, and ground
 * station frames reach the bus through a small queue. _sem guards the slot and that queue,
 * _log_sem the log, and _forward_sem the forwarding state and filter.
 */
#include "can/HK_CANManager.hpp"

#include "can/CANSensor.hpp"
#include "can/HK_DroneCAN.hpp"
#include "can/HK_PiccoloCAN.hpp"
#include "core/common/ExpandingString.hpp"
#include "core/mainloop/HK_BoardConfig.hpp"
#include "hal/HAL.hpp"
#include "hal/HK_HAL_System.hpp"
#include "hal/Scheduler.hpp"
#include "hal/StatusTextSink.hpp"
#include "hal/Util.hpp"
#include "hal/WithSemaphore.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <initializer_list>
#include <new>

HK_CANManager *HK_CANManager::_singleton;
// var_info holds the addresses of these two pointers, not their values, so the constant table can
// lead to driver tables that are set later.
const HK_Param::GroupInfo *HK_CANManager::_dronecan_var_info;
const HK_Param::GroupInfo *HK_CANManager::_piccolo_var_info;

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
#define CM_OFS(m) offsetof(HK_CANManager, m)
// With the defaults the interface is off and DroneCAN is already chosen, so setting P1_DRIVER to 1
// is enough to bring up the node. LOGLEVEL 0 keeps no log.
const HK_Param::GroupInfo HK_CANManager::var_info[] = {
    {"P1_DRIVER", CM_OFS(_p1_driver), {0.0f}, 0, 1, HK_PARAM_INT8},
    {"P1_BITRATE", CM_OFS(_p1_bitrate), {1000000.0f}, 0, 2, HK_PARAM_INT32},
    {"D1_PROTOCOL", CM_OFS(_d1_protocol), {1.0f}, 0, 3, HK_PARAM_INT8},
    {"D1_PROTOCOL2", CM_OFS(_d1_protocol2), {0.0f}, 0, 4, HK_PARAM_INT8},
    {"LOGLEVEL", CM_OFS(_loglevel), {0.0f}, 0, 5, HK_PARAM_INT8},
    // The DroneCAN node's own parameters, present once the node exists.
    {"D1_UC_",
     CM_OFS(_dronecan),
     {&HK_CANManager::_dronecan_var_info},
     HK_Param::FLAG_POINTER | HK_Param::FLAG_INFO_POINTER,
     6,
     HK_PARAM_GROUP},
    // The PiccoloCAN driver's parameters, present once it exists.
    {"D1_PC_",
     CM_OFS(_piccolo),
     {&HK_CANManager::_piccolo_var_info},
     HK_Param::FLAG_POINTER | HK_Param::FLAG_INFO_POINTER,
     7,
     HK_PARAM_GROUP},
    {"", 0, {0.0f}, 0, 0, HK_PARAM_NONE},
};
#undef CM_OFS
#pragma GCC diagnostic pop

namespace {
const char TAG[] = "CANMGR";
constexpr uint8_t SEVERITY_ERROR = 3;
} // namespace

HK_CANManager::HK_CANManager()
{
    if (_singleton != nullptr) {
        HK_HAL::panic("HK_CANManager must be singleton");
    }
    _singleton = this;
    HK_Param::setup_object_defaults(this, var_info);
}

HK_CANManager::~HK_CANManager()
{
    // The log sink and the frame callback are detached before the locks and buffers they use are
    // deleted. The sink is cleared only if it is still this object.
    if (ChibiOS::CANLogSink::get() == this) {
        ChibiOS::CANLogSink::set(nullptr);
    }
    if (hal.can[0] != nullptr && _forward_active) {
        (void)hal.can[0]->register_frame_callback(HK_HAL::CANIface::FrameCb());
    }
    for (HK_HAL::Semaphore *lock : {_sem, _log_sem, _forward_sem}) {
        // A pointer still at _no_lock never got a board semaphore, and the placeholder must not be
        // deleted.
        if (lock != &_no_lock) {
            delete lock;
        }
    }
    delete[] _log_buf;
    delete[] _filter_ids;
    delete _frame_buffer;
    // On the board the manager and its node live until power-off; tests
    // build and destroy both.
    if (_dronecan_var_info != nullptr && _dronecan != nullptr) {
        // Cleared before the node is deleted, since var_info reaches the node's parameters through
        // it.
        _dronecan_var_info = nullptr;
    }
    delete _dronecan;
    if (_piccolo != nullptr) {
        _piccolo_var_info = nullptr;
    }
    delete _piccolo;
    if (_singleton == this) {
        _singleton = nullptr;
    }
}

// For callers that cannot go on without the manager: it panics rather than return null. Code that
// can do without it uses get_singleton() and tests the result.
HK_CANManager &HK::can()
{
    HK_CANManager *m = HK_CANManager::get_singleton();
    if (m == nullptr) {
        HK_HAL::panic("CANManager used before allocation.");
    }
    return *m;
}

// ---------------------------------------------------------------------------
// Start-up and the driver slot
// ---------------------------------------------------------------------------

HK_HAL::CANIface *HK_CANManager::install_interface()
{
    HK_HAL::HAL &h = HK_HAL::get_HAL_mutable();
    // An interface already in place is kept, so init() and register_driver() can both call this
    // and get the same one. The result is null when the board supplied none.
    if (h.can[0] == nullptr) {
        h.can[0] = _board_iface;
    }
    return h.can[0];
}

void HK_CANManager::config_error(const char *text)
{
    HK_BoardConfig *board = HK::boardConfig();
    if (board == nullptr) {
        HK_HAL::panic("%s", text);
    }
    // The text goes in as an argument, so a percent sign in it is not read as a format.
    board->config_error("%s", text);
}

void HK_CANManager::allocation_error(const char *fmt, uint8_t n)
{
    HK_BoardConfig *board = HK::boardConfig();
    if (board == nullptr) {
        HK_HAL::panic("Unable to allocate CAN driver");
    }
    board->allocation_error(fmt, n);
}

bool HK_CANManager::armed() const
{
    // Missing board services count as disarmed.
    return hal.util != nullptr && hal.util->get_soft_armed();
}

void HK_CANManager::init()
{
    // The locks from the board, before anything else can run.
    HK_HAL::Semaphore **locks[] = {&_sem, &_log_sem, &_forward_sem};
    for (HK_HAL::Semaphore **lock : locks) {
        // Running init() again keeps the locks already made. If the board cannot make one, the
        // placeholder stays and the code goes on with it.
        HK_HAL::Semaphore *made =
            (*lock == &_no_lock && hal.util != nullptr) ? hal.util->new_semaphore() : nullptr;
        if (made != nullptr) {
            *lock = made;
        }
    }
    // Held to the end of init(), so a driver registering from another thread waits until the slot
    // is settled. The log has its own lock, which is why log_text() can be called from here.
    WITH_SEMAPHORE(*_sem);
    // The buffer is made only here, so raising LOGLEVEL from 0 later records nothing until init()
    // runs again. When memory is short the pointer stays null and log lines are dropped.
    if (_loglevel.get() > 0 && _log_buf == nullptr) {
        _log_buf = new (std::nothrow) char[LOG_BUFFER_SIZE];
        _log_pos = 0;
    }
    // Before the interface starts, so its own lines are kept.
    ChibiOS::CANLogSink::set(this);

    if (_p1_driver.get() == 1) {
        HK_HAL::CANIface *iface = install_interface();
        if (iface != nullptr &&
            iface->init(uint32_t(_p1_bitrate.get()), 0, HK_HAL::CANIface::NormalMode)) {
            log_text(LOG_INFO, TAG, "CAN Interface %d initialized well", 1);
            // A driver that already claimed the slot is kept.
            if (_driver == nullptr) {
                const HK_CAN::Protocol protocol = HK_CAN::Protocol(uint8_t(_d1_protocol.get()));
                // Other protocols are not created here. With D1_PROTOCOL 11 (Benewake), for
                // example, the slot stays empty until that driver calls register_driver().
                if (protocol == HK_CAN::DroneCAN || protocol == HK_CAN::PiccoloCAN) {
                    if (_driver_created) {
                        config_error("Max number of CAN Drivers exceeded\n\r");
                        return;
                    }
                    bool failed = false;
                    // There are two ways to get no driver: failed means it could not be allocated
                    // and is reported, while null without failed just leaves the slot empty.
                    _driver = create_driver(protocol, failed);
                    if (failed) {
                        allocation_error(
                            protocol == HK_CAN::DroneCAN ? "uavcan %d" : "PiccoloCAN %d", 1);
                        return;
                    }
                    if (_driver != nullptr) {
                        _driver_created = true;
                        _num_drivers = 1;
                    }
                }
            }
            if (_driver != nullptr) {
                log_text(LOG_INFO, TAG, "Adding Interface %d to Driver %d", 1, 1);
                (void)_driver->add_interface(iface);
            }
        } else {
            log_text(LOG_ERROR, TAG, "Failed to initialise CAN Interface %d", 1);
        }
    }
    // injection_allowed() tests this copy, so changing the parameter later does not alter its
    // decision. It is 0 when the interface is switched off.
    _driver_type_cache = _p1_driver.get() == 1 ? uint8_t(_d1_protocol.get()) : 0;
    if (_driver != nullptr) {
        // Filters only in the filtered mode, which init never starts.
        _driver->init(0, false);
    }
}

bool HK_CANManager::register_driver(HK_CAN::Protocol protocol, HK_CANDriver *driver)
{
    WITH_SEMAPHORE(*_sem);
    // The caller gets the slot only when the interface is enabled, D1_PROTOCOL names its protocol
    // and no driver holds the slot.
    if (driver == nullptr || _p1_driver.get() != 1 || uint8_t(_d1_protocol.get()) != protocol ||
        _driver != nullptr || _driver_created) {
        return false;
    }
    HK_HAL::CANIface *iface = install_interface();
    _driver = driver;
    if (iface != nullptr) {
        (void)driver->add_interface(iface);
    }
    log_text(LOG_INFO, TAG, "Adding Interface %d to Driver %d", 1, 1);
    driver->init(0, false);
    _driver_type_cache = uint8_t(protocol);
    _num_drivers++;
    return true;
}

bool HK_CANManager::register_11bit_driver(HK_CAN::Protocol protocol, CANSensor *sensor,
                                          uint8_t &driver_index)
{
    WITH_SEMAPHORE(*_sem);
    // Matches the second protocol parameter and needs a driver in the slot, so it fails before one
    // is there. The host is asked last, once the other tests have passed, because accepting
    // changes its state. driver_index is written only on success.
    if (_p1_driver.get() != 1 || uint8_t(_d1_protocol2.get()) != protocol || _driver == nullptr ||
        !_driver->add_11bit_driver(sensor)) {
        return false;
    }
    driver_index = 0;
    return true;
}

// ---------------------------------------------------------------------------
// Text log
// ---------------------------------------------------------------------------

void HK_CANManager::log_text(LogLevel level, const char *tag, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    log_textv(level, tag, fmt, ap);
    va_end(ap);
}

void HK_CANManager::log_textv(LogLevel level, const char *tag, const char *fmt, va_list ap)
{
    // A level above LOGLEVEL is dropped: with LOGLEVEL 2, errors and warnings are kept and level 3
    // is not. The range test also keeps level - 1 inside the four prefixes.
    if (_log_buf == nullptr || level < LOG_ERROR || level > LOG_DEBUG ||
        int8_t(level) > _loglevel.get()) {
        return;
    }
    static const char *const PREFIX[] = {
        "\n%s ERROR :", "\n%s WARN :", "\n%s INFO :", "\n%s DEBUG :"};
    // Several threads write; the position is read, advanced and stored.
    WITH_SEMAPHORE(*_log_sem);
    // The 10 covers the fixed part of a prefix, 9 characters with its newline, and the terminator.
    // A tag of 6 and a format of 30 need 46 bytes. Expanded arguments are not counted, so a line
    // can still be cut short at the end of the buffer.
    const size_t needed = strlen(tag) + strlen(fmt) + 10;
    // The first test keeps the subtraction from wrapping. Starting again at 0 gives up the older
    // text, since log_retrieve() returns only what lies before the position.
    if (_log_pos > LOG_BUFFER_SIZE || LOG_BUFFER_SIZE - _log_pos < needed) {
        _log_pos = 0;
    }
    // Each part is bounded by the room left (its terminator included), so
    // the position stops one short of the end at most.
    const auto advance = [this](int n) {
        // The formatter may report the full length of a text it had to cut. With 20 bytes of room
        // and a result of 50, the position moves by 19 and stays on the terminator.
        const uint32_t room = LOG_BUFFER_SIZE - _log_pos;
        if (n > 0) {
            _log_pos += std::min(uint32_t(n), room - 1U);
        }
    };
    advance(HK_HAL::Util::snprintf(_log_buf + _log_pos, LOG_BUFFER_SIZE - _log_pos,
                                   PREFIX[level - 1], tag));
    // Starts at the position the prefix left, so the message overwrites the prefix's terminator
    // and the two join up.
    advance(HK_HAL::Util::vsnprintf(_log_buf + _log_pos, LOG_BUFFER_SIZE - _log_pos, fmt, ap));
}

bool HK_CANManager::log_retrieve(ExpandingString &out)
{
    if (_log_buf == nullptr) {
        HK_HAL::StatusTextSink::send(SEVERITY_ERROR, "Log buffer not available");
        return false;
    }
    WITH_SEMAPHORE(*_log_sem);
    return out.append(_log_buf, _log_pos);
}

void HK_CANManager::interface_line(const char *text)
{
    // Only the two characters of the format count towards the space estimate, so a long line near
    // the end of the buffer is cut rather than moved to the start.
    log_text(LOG_DEBUG, "CANIface", "%s", text);
}

// ---------------------------------------------------------------------------
// Forwarding to a ground station
// ---------------------------------------------------------------------------

uint16_t HK_CANManager::filter_type_id(uint32_t id_word)
{
    // The low byte holds the source node in 7 bits and the service flag in bit 7. Anonymous frames
    // carry only part of their type, so they all share filter id 0. Messages and services share
    // one range of numbers: listing 1 passes both message type 1 and service 1.
    if ((id_word & 0xFFU) == 0) {
        return 0; // anonymous
    }
    if ((id_word & 0x80U) != 0) {
        return uint16_t((id_word >> 16) & 0xFFU); // service
    }
    return uint16_t((id_word >> 8) & 0xFFFFU); // message
}

void HK_CANManager::stop_forwarding()
{
    // Both callers hold _forward_sem. The id filter is kept, so it applies again when forwarding
    // is next requested.
    HK_HAL::CANIface *iface = _forward_bus < NUM_IFACES ? hal.can[_forward_bus] : nullptr;
    if (iface != nullptr) {
        (void)iface->register_frame_callback(HK_HAL::CANIface::FrameCb());
    }
    _forward_active = false;
}

bool HK_CANManager::handle_can_forward(mavlink_channel_t chan, const mavlink_command_int_t &packet,
                                       const mavlink_message_t &msg)
{
    WITH_SEMAPHORE(*_forward_sem);
    // Only a whole bus number counts: converting anything else to an
    // integer (NaN, 257, 1.5) would pick a bus the sender did not name.
    const float p1 = packet.param1;
    if (!std::isfinite(p1) || p1 != floorf(p1) || p1 < 0.0f || p1 > float(NUM_IFACES)) {
        return false;
    }
    // The command counts buses from 1 and uses 0 for stop, so 1 becomes index 0 and 0 becomes -1.
    const int8_t bus = int8_t(int32_t(p1) - 1);
    if (bus < 0) {
        stop_forwarding();
        return true;
    }
    HK_HAL::CANIface *iface = hal.can[bus];
    // The callback may fire before the fields below are set, but it waits for _forward_sem and so
    // sees them complete. A refusal leaves the earlier settings as they were.
    if (iface == nullptr ||
        !iface->register_frame_callback(FUNCTOR_BIND_MEMBER(
            &HK_CANManager::can_frame_callback, void, uint8_t, const HK_HAL::CANFrame &))) {
        return false;
    }
    _forward_active = true;
    _forward_bus = uint8_t(bus);
    // There is one receiver at a time: a newer request takes over the channel and address.
    // Repeating the command renews the time limit.
    _forward_chan = chan;
    _forward_sysid = msg.sysid;
    _forward_compid = msg.compid;
    _forward_request_ms = HK_HAL::millis();
    return true;
}

bool HK_CANManager::filter_passes(uint32_t id_word) const
{
    const uint16_t type_id = filter_type_id(id_word);
    // The search relies on the list being in ascending order, which filter_modify() maintains.
    return std::binary_search(_filter_ids, _filter_ids + _num_filter_ids, type_id);
}

void HK_CANManager::can_frame_callback(uint8_t bus, const HK_HAL::CANFrame &frame)
{
    WITH_SEMAPHORE(*_forward_sem);
    // Tested under the lock, since forwarding may have stopped while this frame was waiting for
    // it.
    if (!_forward_active || bus != _forward_bus) {
        return;
    }
    // The clock is read once in FORWARD_CHECK_FRAMES frames to keep the per-frame cost low. On a
    // quiet bus forwarding can therefore outlast the timeout until enough frames have come in.
    if (++_forward_count >= FORWARD_CHECK_FRAMES) {
        if (HK_HAL::millis() - _forward_request_ms > FORWARD_TIMEOUT_MS) {
            stop_forwarding();
            return;
        }
        _forward_count = 0;
    }
    // No list means no filter, and every frame passes.
    if (_filter_ids != nullptr && !filter_passes(frame.id)) {
        return;
    }
    const uint8_t len = std::min(HK_HAL::CANFrame::dlcToDataLength(frame.dlc),
                                 HK_HAL::CANFrame::NON_FD_MAX_DATA_LEN);
    // The send itself takes the channel's send lock (after ours).
    if (frame.canfd != 0) {
        if (comm_get_txspace(_forward_chan) <
            MAVLINK_NUM_NON_PAYLOAD_BYTES + MAVLINK_MSG_ID_CANFD_FRAME_LEN) {
            return;
        }
        mavlink_canfd_frame_t m{};
        m.target_system = _forward_sysid;
        m.target_component = _forward_compid;
        m.bus = bus;
        m.len = HK_HAL::CANFrame::dlcToDataLength(frame.dlc);
        m.id = frame.id;
        memcpy(m.data, frame.data, len);
        (void)mavlink_msg_canfd_frame_send_struct(_forward_chan, &m);
    } else {
        // A frame that does not fit whole in the channel's free space is dropped, so a slow link
        // does not hold up the bus.
        if (comm_get_txspace(_forward_chan) <
            MAVLINK_NUM_NON_PAYLOAD_BYTES + MAVLINK_MSG_ID_CAN_FRAME_LEN) {
            return;
        }
        mavlink_can_frame_t m{};
        m.target_system = _forward_sysid;
        m.target_component = _forward_compid;
        m.bus = bus;
        m.len = len;
        m.id = frame.id;
        memcpy(m.data, frame.data, len);
        (void)mavlink_msg_can_frame_send_struct(_forward_chan, &m);
    }
}

bool HK_CANManager::filter_modify(uint8_t operation, const uint16_t *ids, uint8_t num_ids)
{
    const uint16_t *old_begin = _filter_ids;
    const uint16_t *old_end = _filter_ids + _num_filter_ids;
    // The caller holds _forward_sem and passes ids in ascending order; the searches and set
    // operations below give wrong results otherwise. With 3 and 5 in the list, adding 5 and 9
    // gives 3, 5, 9, and then removing 5 gives 3, 9.
    const auto in_list = [old_begin, old_end](uint16_t id) {
        return std::binary_search(old_begin, old_end, id);
    };
    const auto clear = [this]() {
        delete[] _filter_ids;
        _filter_ids = nullptr;
        _num_filter_ids = 0;
        return true;
    };
    // The new list is built in its own storage, sized for the worst case
    // (the old list grows by at most num_ids with each add).
    uint32_t capacity = 0;
    switch (operation) {
    case 0: // replace
        // Replacing the list with nothing removes the filter, so all frames pass again.
        if (num_ids == 0) {
            return clear();
        }
        // A request that changes nothing returns before any allocation, here and in the two cases
        // below. Comparing the counts first also keeps std::equal away from a null old list.
        if (num_ids == _num_filter_ids && std::equal(ids, ids + num_ids, old_begin)) {
            return true;
        }
        capacity = num_ids;
        break;
    case 1: // add
        if (std::all_of(ids, ids + num_ids, in_list)) {
            return true;
        }
        capacity = uint32_t(_num_filter_ids) + num_ids;
        break;
    case 2: // remove
        if (std::none_of(ids, ids + num_ids, in_list)) {
            return true;
        }
        capacity = _num_filter_ids;
        break;
    default:
        return false;
    }
    uint16_t *list = new (std::nothrow) uint16_t[capacity];
    if (list == nullptr) {
        return false; // the old list stays
    }
    uint16_t *end = list;
    if (operation == 0) {
        // Removes repeated ids, which are adjacent after sorting: 4, 4, 7 becomes 4, 7.
        end = std::unique(list, std::copy(ids, ids + num_ids, list));
    } else if (operation == 1) {
        // A union keeps repeats found within one input: 4 joined with 4, 4 gives 4, 4. The next
        // step reduces that to one.
        end = std::set_union(old_begin, old_end, ids, ids + num_ids, list);
        end = std::unique(list, end);
    } else {
        end = std::set_difference(old_begin, old_end, ids, ids + num_ids, list);
    }
    const uint32_t n = uint32_t(end - list);
    // Every one of the 65536 ids would not fit the count.
    if (n == 0 || n > UINT16_MAX) {
        delete[] list;
        // Removing the last id also ends filtering rather than blocking all frames. A list that is
        // too long is refused and the old one stays.
        return n == 0 ? clear() : false;
    }
    // The old list is freed only now, because the new one was built from it.
    delete[] _filter_ids;
    _filter_ids = list;
    _num_filter_ids = uint16_t(n);
    return true;
}

void HK_CANManager::handle_can_filter_modify(const mavlink_message_t &msg)
{
    if (msg.msgid != MAVLINK_MSG_ID_CAN_FILTER_MODIFY) {
        return;
    }
    mavlink_can_filter_modify_t p;
    mavlink_msg_can_filter_modify_decode(&msg, &p);
    // The bus is checked but not stored: one filter serves all forwarding. The limit on num_ids
    // keeps the copy below inside both arrays.
    if (p.bus == 0 || p.bus > NUM_IFACES || hal.can[p.bus - 1] == nullptr ||
        p.num_ids > MAX_FILTER_IDS) {
        return;
    }
    uint16_t ids[MAX_FILTER_IDS];
    std::copy(p.ids, p.ids + p.num_ids, ids);
    std::sort(ids, ids + p.num_ids);
    // Taken after decoding and sorting, so the frame callback is held up only for the change
    // itself.
    WITH_SEMAPHORE(*_forward_sem);
    (void)filter_modify(p.operation, ids, p.num_ids);
}

// ---------------------------------------------------------------------------
// Frames from a ground station
// ---------------------------------------------------------------------------

bool HK_CANManager::create_frame_buffer()
{
    WITH_SEMAPHORE(*_sem);
    if (_frame_buffer != nullptr) {
        return true;
    }
    ObjectBuffer<BufferFrame> *buffer = new (std::nothrow) ObjectBuffer<BufferFrame>();
    if (buffer == nullptr) {
        return false;
    }
    // Tries smaller queues in turn, so short memory gives a shorter queue before it gives none.
    static const uint8_t SIZES[] = {20, 10, 5, 2, 1};
    for (uint8_t frames : SIZES) {
        if (buffer->set_size(frames)) {
            _frame_buffer = buffer;
            break;
        }
    }
    if (_frame_buffer == nullptr) {
        delete buffer;
        return false;
    }
    // Reached once, since later calls return at the top; the sender is therefore not registered
    // twice.
    if (hal.scheduler != nullptr) {
        hal.scheduler->register_io_process(
            FUNCTOR_BIND_MEMBER(&HK_CANManager::process_frame_buffer, void));
    }
    return true;
}

bool HK_CANManager::injection_allowed(const HK_HAL::CANFrame &frame)
{
    // Both callers hold _sem. A frame is tested on arrival and again just before sending, and a
    // refused one is not kept, so it is counted once.
    const bool is_armed = armed();
    if (is_armed && !_was_armed) {
        _refusal_logged = false; // one report per arming
    }
    _was_armed = is_armed;
    // The source node is the low 7 bits of an extended id. With own node id 10, frame 0x0004060A
    // is refused because its low bits are 10. Standard ids carry no node id and are not tested.
    const bool impersonates = _own_node_id != 0 && _driver_type_cache == HK_CAN::DroneCAN &&
                              frame.isExtended() && (frame.id & 0x7FU) == _own_node_id;
    if (!is_armed && !impersonates) {
        return true;
    }
    _refused_injections++;
    // Each refusal is counted but only the first is logged, until the next arming allows another
    // report.
    if (!_refusal_logged) {
        _refusal_logged = true;
        log_text(LOG_WARNING, TAG, "Refused frame 0x%08lx from GCS: %s", (unsigned long)frame.id,
                 is_armed ? "vehicle armed" : "own node id");
    }
    return false;
}

void HK_CANManager::handle_can_frame(const mavlink_message_t &msg)
{
    if (msg.msgid == MAVLINK_MSG_ID_CAN_FRAME || msg.msgid == MAVLINK_MSG_ID_CANFD_FRAME) {
        uint8_t bus;
        uint8_t len;
        uint32_t id;
        uint8_t data[64];
        const bool fd = msg.msgid == MAVLINK_MSG_ID_CANFD_FRAME;
        if (fd) {
            mavlink_canfd_frame_t p;
            mavlink_msg_canfd_frame_decode(&msg, &p);
            bus = p.bus;
            len = p.len;
            id = p.id;
            memcpy(data, p.data, sizeof(p.data));
        } else {
            mavlink_can_frame_t p;
            mavlink_msg_can_frame_decode(&msg, &p);
            bus = p.bus;
            len = p.len;
            id = p.id;
            memcpy(data, p.data, sizeof(p.data));
        }
        // The buffer is created on the first usable frame; testing it last means messages for
        // another bus do not allocate it. It takes and releases _sem itself before the lock below.
        if (bus == 0 && hal.can[0] != nullptr && create_frame_buffer()) {
            const HK_HAL::CANFrame frame(
                id, data, len <= HK_HAL::CANFrame::NON_FD_MAX_DATA_LEN ? len : 0, fd);
            WITH_SEMAPHORE(*_sem);
            if (injection_allowed(frame)) {
                BufferFrame entry{0, frame};
                // When the queue is full the new frame is dropped and those already waiting keep
                // their places.
                if (_frame_buffer->space() > 0) {
                    (void)_frame_buffer->push(entry);
                }
            }
        }
    }
    // Tries to send at once instead of waiting for the scheduler's next turn, and runs for other
    // messages too.
    process_frame_buffer();
}

void HK_CANManager::process_frame_buffer()
{
    while (_frame_buffer != nullptr) {
        // Taken anew for each frame, so other users of _sem get a turn between sends. Holding it
        // from peek to pop ensures that the entry removed is the one that was looked at, as two
        // callers may empty the queue.
        WITH_SEMAPHORE(*_sem);
        BufferFrame entry;
        if (!_frame_buffer->peek(entry)) {
            break;
        }
        HK_HAL::CANIface *iface = entry.bus < NUM_IFACES ? hal.can[entry.bus] : nullptr;
        // A frame queued before the vehicle armed does not go out after.
        if (iface != nullptr && !injection_allowed(entry.frame)) {
            (void)_frame_buffer->pop();
            continue;
        }
        // A frame the interface does not take stays at the front and is tried again on the next
        // call, which keeps the order.
        if (iface == nullptr ||
            iface->send(entry.frame, HK_HAL::micros64() + INJECT_DEADLINE_US, INJECTED) <= 0) {
            break;
        }
        (void)_frame_buffer->pop();
    }
}

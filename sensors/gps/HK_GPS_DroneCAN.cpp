/*
 * Turns DroneCAN GNSS messages into GPS state and carries RTCM corrections the other way. Static
 * callbacks look up the sender in a shared registry; a node's first message only registers it, and
 * probe later binds a driver to the entry. From then on the handlers fill _interim_state under the
 * driver's semaphore, and read publishes it to state on the main thread. inject_data queues
 * correction bytes that send_rtcm broadcasts in paced pieces. With automatic configuration on,
 * read delivers nothing until do_config has stepped through the node's parameters.
 */
#include "sensors/gps/HK_GPS_DroneCAN.hpp"

#include "hal/HAL.hpp"
#include "hal/HK_HAL.hpp"
#include "hal/StatusTextSink.hpp"
#include "hal/Util.hpp"
#include "hal/WithSemaphore.hpp"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

// Shared by all drivers and guarded by registry_sem. Node and node_id identify an entry; its
// driver stays null until probe binds one.
HK_GPS_DroneCAN::Entry HK_GPS_DroneCAN::_detected_modules[MAX_NODES] = {};
HK_GPS_DroneCAN::TextLog HK_GPS_DroneCAN::_text_log = nullptr;
Canard::Subscriber<HK_GPS_DroneCAN::Fix2> *HK_GPS_DroneCAN::_fix2_sub = nullptr;
Canard::Subscriber<HK_GPS_DroneCAN::Auxiliary> *HK_GPS_DroneCAN::_aux_sub = nullptr;
Canard::Subscriber<HK_GPS_DroneCAN::Heading> *HK_GPS_DroneCAN::_heading_sub = nullptr;
Canard::Subscriber<HK_GPS_DroneCAN::Status> *HK_GPS_DroneCAN::_status_sub = nullptr;
Canard::Subscriber<HK_GPS_DroneCAN::MovingBaselineData> *HK_GPS_DroneCAN::_moving_baseline_sub =
    nullptr;
Canard::Subscriber<HK_GPS_DroneCAN::RelPosHeading> *HK_GPS_DroneCAN::_relposheading_sub = nullptr;

namespace {

constexpr const char *LOG_TAG = "GPS";
constexpr float RAD_TO_DEG = 57.29577951308232f;
constexpr uint8_t SEVERITY_ERROR = 3;
// Below this a vertical velocity counts as not reported.
constexpr float VD_EPSILON = 1.1920929e-7f;
// Fix2 angles are 1e-8 degrees.
constexpr int64_t MAX_LAT_1E8 = 9000000000LL;
constexpr int64_t MAX_LON_1E8 = 18000000000LL;

// A dilution (unitless) as the record's x100 value: clamped to 16 bits;
// false (leave it unknown) when it is not a number.
bool dop_x100(float dop, uint16_t &out)
{
    if (std::isnan(dop)) {
        return false;
    }
    const float v = dop * 100.0f;
    // Clamped before the cast, since converting an out-of-range float to uint16_t is undefined.
    // 1.25 becomes 125, and 700 would be 70000 and becomes 65535.
    out = v >= 65535.0f ? uint16_t(65535) : v <= 0.0f ? uint16_t(0) : uint16_t(v);
    return true;
}

// The standard deviation of a variance; false when the variance cannot
// be one (NaN, infinite, negative).
bool deviation_of(float variance, float &out)
{
    // On false, out keeps its old value, so the caller has to go by the result. A variance of 0 is
    // accepted; 0.25 gives 0.5.
    if (!std::isfinite(variance) || variance < 0.0f) {
        return false;
    }
    out = sqrtf(variance);
    return true;
}

// Takes the pointer by reference so that it ends up null. A repeated call, or one for a subscriber
// that was not created, does nothing.
template <typename T> void delete_sub(T *&sub)
{
    delete sub;
    sub = nullptr;
}

} // namespace

// ---------------------------------------------------------------------------
// Registry
// ---------------------------------------------------------------------------

HK_HAL::Semaphore *HK_GPS_DroneCAN::registry_sem()
{
    // Made on first use (start-up: the node subscribes before it runs).
    static HK_HAL::Semaphore *sem = hal.util != nullptr ? hal.util->new_semaphore() : nullptr;
    // The static is set once, by the first call. A null from that call would stay, so hal.util has
    // to be in place before the registry is first used.
    return sem;
}

void HK_GPS_DroneCAN::can_log(uint8_t level, const char *fmt, ...)
{
    if (_text_log == nullptr) {
        return;
    }
    // Longer texts are cut to fit. The finished text goes on through "%s", so a percent sign in it
    // is not read as a format again.
    char text[96];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof(text), fmt, ap);
    va_end(ap);
    _text_log(level, LOG_TAG, "%s", text);
}

void HK_GPS_DroneCAN::clear_registry()
{
    WITH_SEMAPHORE(registry_sem());
    // The entries only forget their drivers; the driver objects are not deleted here.
    for (Entry &e : _detected_modules) {
        e = Entry{};
    }
    delete_sub(_fix2_sub);
    delete_sub(_aux_sub);
    delete_sub(_heading_sub);
    delete_sub(_status_sub);
    delete_sub(_moving_baseline_sub);
    delete_sub(_relposheading_sub);
}

// Returns 0 both for an index out of range and for an empty entry, so 0 means no node.
uint8_t HK_GPS_DroneCAN::registered_node_id(uint8_t index)
{
    WITH_SEMAPHORE(registry_sem());
    return index < MAX_NODES && _detected_modules[index].node != nullptr
               ? _detected_modules[index].node_id
               : 0;
}

// The subscriber hands its context back as void *. The cast is valid because subscribe_msgs passes
// the same node pointer as that context.
template <typename T>
static void gnss_cb(void *node, const Canard::RxTransfer &t, const T &msg,
                    void (*handler)(HK_DroneCANNodeIface *, const Canard::RxTransfer &, const T &))
{
    handler(static_cast<HK_DroneCANNodeIface *>(node), t, msg);
}

// Returns null on success, otherwise the name of the subscriber that could not be made.
// Subscribers created before a failure stay in place until the next call or clear_registry deletes
// them.
const char *HK_GPS_DroneCAN::subscribe_msgs(HK_DroneCANNodeIface *node)
{
    if (node == nullptr) {
        return "status_sub";
    }
    WITH_SEMAPHORE(registry_sem());
    const uint8_t index = node->get_driver_index();
    // The subscribers are static, so an earlier set is deleted before its pointers are
    // overwritten; otherwise it would leak and its callbacks would go on.
    delete_sub(_fix2_sub);
    delete_sub(_aux_sub);
    delete_sub(_heading_sub);
    delete_sub(_status_sub);
    delete_sub(_moving_baseline_sub);
    delete_sub(_relposheading_sub);
    _fix2_sub = new (std::nothrow) Canard::Subscriber<Fix2>(
        [](void *n, const Canard::RxTransfer &t, const Fix2 &m) { gnss_cb(n, t, m, handle_fix2); },
        node, index);
    _aux_sub = new (std::nothrow)
        Canard::Subscriber<Auxiliary>([](void *n, const Canard::RxTransfer &t,
                                         const Auxiliary &m) { gnss_cb(n, t, m, handle_aux); },
                                      node, index);
    _heading_sub = new (std::nothrow)
        Canard::Subscriber<Heading>([](void *n, const Canard::RxTransfer &t,
                                       const Heading &m) { gnss_cb(n, t, m, handle_heading); },
                                    node, index);
    _status_sub = new (std::nothrow)
        Canard::Subscriber<Status>([](void *n, const Canard::RxTransfer &t,
                                      const Status &m) { gnss_cb(n, t, m, handle_status); },
                                   node, index);
    // The first four share one error name, so "status_sub" can stand for any of them.
    if (_fix2_sub == nullptr || _aux_sub == nullptr || _heading_sub == nullptr ||
        _status_sub == nullptr) {
        return "status_sub";
    }
    _moving_baseline_sub = new (std::nothrow) Canard::Subscriber<MovingBaselineData>(
        [](void *n, const Canard::RxTransfer &t, const MovingBaselineData &m) {
            gnss_cb(n, t, m, handle_moving_baseline);
        },
        node, index);
    if (_moving_baseline_sub == nullptr) {
        return "moving_baseline_sub";
    }
    _relposheading_sub = new (std::nothrow) Canard::Subscriber<RelPosHeading>(
        [](void *n, const Canard::RxTransfer &t, const RelPosHeading &m) {
            gnss_cb(n, t, m, handle_relposheading);
        },
        node, index);
    if (_relposheading_sub == nullptr) {
        return "relposheading_sub";
    }
    return nullptr;
}

// Keeps the higher node id in entry 0: ids 20 and 50 end up as 50, 20. The order then does not
// depend on which node spoke first. The caller holds the registry lock.
void HK_GPS_DroneCAN::order_registry()
{
    Entry &a = _detected_modules[0];
    Entry &b = _detected_modules[1];
    if (a.node != nullptr && b.node != nullptr && a.node_id < b.node_id) {
        const Entry t = a;
        a = b;
        b = t;
    }
    // Each driver remembers the index of its entry. After a swap that index has to follow, or
    // inject_data and send_rtcm would work on the other node's entry.
    for (uint8_t i = 0; i < MAX_NODES; i++) {
        if (_detected_modules[i].driver != nullptr) {
            _detected_modules[i].driver->_detected_module = i;
        }
    }
}

// Looks up the sender and registers it when it is new. Null means there is no driver to deliver
// to, so messages are dropped until probe has bound one. The caller must hold the registry lock.
HK_GPS_DroneCAN *HK_GPS_DroneCAN::get_dronecan_backend(HK_DroneCANNodeIface *node, uint8_t node_id)
{
    if (node == nullptr) {
        return nullptr;
    }
    for (const Entry &e : _detected_modules) {
        if (e.node == node && e.node_id == node_id) {
            // Known: its driver (null until an instance binds it).
            return e.driver;
        }
    }
    HK_GPS *gps = HK_GPS::get_singleton();
    // Takes the first empty entry. With none left, the loop ends without storing anything and the
    // extra node stays unknown.
    for (uint8_t i = 0; i < MAX_NODES; i++) {
        Entry &e = _detected_modules[i];
        if (e.node != nullptr) {
            continue;
        }
        e = Entry{};
        e.node = node;
        e.node_id = node_id;
        if (gps != nullptr) {
            gps->_node_id[i].set_and_notify(node_id);
        }
        break;
    }
    order_registry();
    return nullptr;
}

// An entry can be taken when a node is present and no driver is bound to it. An override of 0
// accepts any node id.
bool HK_GPS_DroneCAN::qualifies(const Entry &e, int32_t override_id)
{
    return e.node != nullptr && e.driver == nullptr &&
           (override_id == 0 || override_id == int32_t(e.node_id));
}

// Chooses an unbound entry for this instance, creates the driver and binds the two, all under the
// registry lock so that no callback sees a half-made binding. With no overrides and ids 50 and 20
// registered, the first instance probed gets 20 and the next gets 50.
HK_GPS_Backend *HK_GPS_DroneCAN::probe(HK_GPS &gps, HK_GPS::GPS_State &state)
{
    const uint8_t instance = state.instance;
    if (instance >= HK_GPS::GPS_MAX_RECEIVERS) {
        return nullptr;
    }
    WITH_SEMAPHORE(registry_sem());
    const int32_t own_override = gps._override_node_id[instance].get();
    const int32_t ovr0 = gps._override_node_id[0].get();
    const int32_t ovr1 = gps._override_node_id[1].get();
    int8_t found = -1;
    // Entry 1 (the lower id) first.
    for (int8_t i = MAX_NODES - 1; i >= 0; i--) {
        const Entry &e = _detected_modules[i];
        if (!qualifies(e, own_override)) {
            continue;
        }
        if (ovr0 != 0 && ovr0 == ovr1) {
            HK_HAL::StatusTextSink::send(SEVERITY_ERROR, "Same Node Id %lu set for multiple GPS",
                                         (unsigned long)ovr0);
            found = i; // the last such node
            continue;
        }
        // An id named by an override is kept for that instance. With overrides 50 and 0, instance
        // 1 passes over node 50 even while it is still unbound.
        if (ovr0 == int32_t(e.node_id)) {
            // Reserved for instance 0.
            if (instance == 0) {
                found = i;
                break;
            }
            continue;
        }
        if (ovr1 == int32_t(e.node_id)) {
            if (instance == 1) {
                found = i;
                break;
            }
            continue;
        }
        // An unreserved entry is only a candidate. The first one met stays, which is the lower id.
        if (found < 0) {
            found = i;
        }
    }
    if (found < 0) {
        return nullptr;
    }
    HK_GPS::GPS_Role role = HK_GPS::GPS_ROLE_NORMAL;
    // The configured type decides the role. Any other type returns here, before a driver exists or
    // the entry is touched.
    switch (gps._type[instance].get()) {
    case HK_GPS::GPS_TYPE_UAVCAN_RTK_BASE:
        role = HK_GPS::GPS_ROLE_MB_BASE;
        break;
    case HK_GPS::GPS_TYPE_UAVCAN_RTK_ROVER:
        role = HK_GPS::GPS_ROLE_MB_ROVER;
        break;
    case HK_GPS::GPS_TYPE_UAVCAN:
        break;
    default:
        return nullptr;
    }
    Entry &e = _detected_modules[found];
    const unsigned bus = unsigned(e.node->get_driver_index()) + 1U;
    // When the allocation fails the entry remains unbound, so a later probe can try it again.
    HK_GPS_DroneCAN *backend = new (std::nothrow) HK_GPS_DroneCAN(gps, state, role);
    if (backend == nullptr) {
        can_log(LOG_ERROR, "Failed to register DroneCAN GPS Node %d on Bus %d\n", int(e.node_id),
                int(bus));
        return nullptr;
    }
    // From this binding on, the callbacks find the driver through the entry. The pointer does not
    // own it; the destructor clears it.
    e.driver = backend;
    e.instance = instance;
    backend->_detected_module = uint8_t(found);
    snprintf(backend->_name, sizeof(backend->_name), "DroneCAN%u-%u", bus, unsigned(e.node_id));
    can_log(LOG_INFO, "Registered DroneCAN GPS Node %d on Bus %d as instance %d\n", int(e.node_id),
            int(bus), int(instance));
    // If the other instance's parameter names this node, the two values are exchanged so that each
    // parameter matches its binding. With 50 and 20 stored and instance 0 bound to node 20, they
    // become 20 and 50.
    const uint8_t other = instance ^ 1U;
    if (gps._node_id[other].get() == int32_t(e.node_id)) {
        const int32_t mine = gps._node_id[instance].get();
        gps._node_id[instance].set_and_notify(int32_t(e.node_id));
        gps._node_id[other].set_and_notify(mine);
    }
    // Only a moving baseline base needs the parser. Without it the driver is still returned, and
    // handle_moving_baseline_msg then drops its data.
    if (role == HK_GPS::GPS_ROLE_MB_BASE) {
        backend->_rtcm3_parser = new (std::nothrow) RTCM3_Parser();
        if (backend->_rtcm3_parser == nullptr) {
            HK_HAL::StatusTextSink::send(SEVERITY_ERROR,
                                         "DroneCAN%u-%u: failed RTCMv3 parser allocation", bus,
                                         unsigned(e.node_id));
        }
    }
    return backend;
}

// Checks only the instances that have an override; with none set it returns true. The reason is
// written to failure_msg only together with false.
bool HK_GPS_DroneCAN::backends_healthy(const HK_GPS &gps, char *failure_msg, uint16_t len)
{
    WITH_SEMAPHORE(registry_sem());
    for (uint8_t i = 0; i < HK_GPS::GPS_MAX_RECEIVERS; i++) {
        const int32_t ovr = gps._override_node_id[i].get();
        if (ovr == 0) {
            continue;
        }
        // Tested before the binding, because one node cannot serve both instances and the
        // duplicate is the more useful reason to report.
        if (gps._override_node_id[i ^ 1U].get() == ovr) {
            snprintf(failure_msg, len, "Same Node Id %lu set for multiple GPS", (unsigned long)ovr);
            return false;
        }
        bool bound = false;
        for (const Entry &e : _detected_modules) {
            // The right node bound to the wrong instance does not count: node, driver, instance
            // and id all have to match in one entry.
            bound = bound || (e.node != nullptr && e.driver != nullptr && e.instance == i &&
                              int32_t(e.node_id) == ovr);
        }
        if (!bound) {
            snprintf(failure_msg, len, "Selected GPS Node %lu not set as instance %d",
                     (unsigned long)ovr, int(i) + 1);
            return false;
        }
    }
    return true;
}

// ---------------------------------------------------------------------------
// Handlers (CAN thread)
// ---------------------------------------------------------------------------

void HK_GPS_DroneCAN::handle_fix2(HK_DroneCANNodeIface *node, const Canard::RxTransfer &t,
                                  const Fix2 &msg)
{
    // The registry lock is held for the whole delivery. The destructor needs the same lock to
    // clear the entry, so the driver cannot be deleted while it handles a message. The other five
    // handlers work the same way.
    WITH_SEMAPHORE(registry_sem());
    HK_GPS_DroneCAN *d = get_dronecan_backend(node, t.source_node_id);
    if (d != nullptr) {
        d->handle_fix2_msg(msg, t.timestamp_us);
    }
}

void HK_GPS_DroneCAN::handle_aux(HK_DroneCANNodeIface *node, const Canard::RxTransfer &t,
                                 const Auxiliary &msg)
{
    WITH_SEMAPHORE(registry_sem());
    HK_GPS_DroneCAN *d = get_dronecan_backend(node, t.source_node_id);
    if (d != nullptr) {
        d->handle_aux_msg(msg);
    }
}

void HK_GPS_DroneCAN::handle_heading(HK_DroneCANNodeIface *node, const Canard::RxTransfer &t,
                                     const Heading &msg)
{
    WITH_SEMAPHORE(registry_sem());
    HK_GPS_DroneCAN *d = get_dronecan_backend(node, t.source_node_id);
    if (d != nullptr) {
        d->handle_heading_msg(msg);
    }
}

void HK_GPS_DroneCAN::handle_status(HK_DroneCANNodeIface *node, const Canard::RxTransfer &t,
                                    const Status &msg)
{
    WITH_SEMAPHORE(registry_sem());
    HK_GPS_DroneCAN *d = get_dronecan_backend(node, t.source_node_id);
    if (d != nullptr) {
        d->handle_status_msg(msg);
    }
}

void HK_GPS_DroneCAN::handle_moving_baseline(HK_DroneCANNodeIface *node,
                                             const Canard::RxTransfer &t,
                                             const MovingBaselineData &msg)
{
    WITH_SEMAPHORE(registry_sem());
    HK_GPS_DroneCAN *d = get_dronecan_backend(node, t.source_node_id);
    if (d != nullptr) {
        // The sender's id goes along only for the error text about a wrong role.
        d->handle_moving_baseline_msg(msg, t.source_node_id);
    }
}

void HK_GPS_DroneCAN::handle_relposheading(HK_DroneCANNodeIface *node, const Canard::RxTransfer &t,
                                           const RelPosHeading &msg)
{
    WITH_SEMAPHORE(registry_sem());
    HK_GPS_DroneCAN *d = get_dronecan_backend(node, t.source_node_id);
    if (d != nullptr) {
        d->handle_relposheading_msg(msg);
    }
}

// ---------------------------------------------------------------------------
// The driver
// ---------------------------------------------------------------------------

HK_GPS_DroneCAN::HK_GPS_DroneCAN(HK_GPS &gps, HK_GPS::GPS_State &state, HK_GPS::GPS_Role role)
    : HK_GPS_Backend(gps, state, nullptr), _interim_state(state), _role(role)
{
    // The driver's own semaphore guards the data shared by the CAN and main threads. It is taken
    // again by the same thread, as when read calls send_rtcm, so it has to allow nested locking.
    _sem = hal.util != nullptr ? hal.util->new_semaphore() : nullptr;
}

HK_GPS_DroneCAN::~HK_GPS_DroneCAN()
{
    {
        // Unbinding comes first, so no callback can reach the driver while its members are
        // deleted. The entry keeps its node and id and can be bound again by a later probe.
        WITH_SEMAPHORE(registry_sem());
        for (Entry &e : _detected_modules) {
            if (e.driver == this) {
                e.driver = nullptr;
            }
        }
    }
    delete _rtcm3_parser;
    delete _rtcm_ring;
    delete _sem;
}

void HK_GPS_DroneCAN::handle_velocity(float vn, float ve, float vd)
{
    HK_GPS::GPS_State &s = _interim_state;
    // A horizontal speed float cannot hold (components near the float
    // maximum square past it) is no measurement either.
    if (!std::isfinite(vn) || !std::isfinite(ve) || !std::isfinite(vn * vn + ve * ve)) {
        // No horizontal velocity: the last one stays, the vertical one
        // is not claimed.
        s.have_vertical_velocity = false;
        return;
    }
    // An unusable down component is stored as 0 so that it cannot spread into later sums, and the
    // vertical velocity is not claimed.
    if (!std::isfinite(vd)) {
        s.velocity = Vector3<float>(vn, ve, 0.0f);
        s.have_vertical_velocity = false;
    } else {
        s.velocity = Vector3<float>(vn, ve, vd);
        // A first value of exactly 0 is taken as not reported. Once a fix with, say, 0.2 has been
        // published through state, a later 0 counts as a real measurement.
        s.have_vertical_velocity = fabsf(vd) >= VD_EPSILON || state.have_vertical_velocity;
    }
    velocity_to_speed_course(s);
}

// One position dilution stands in for both the horizontal and the vertical one. A value that is
// not a number leaves both unknown.
void HK_GPS_DroneCAN::set_dops_from_pdop(float pdop)
{
    uint16_t dop = HK_GPS::DOP_UNKNOWN;
    if (!dop_x100(pdop, dop)) {
        dop = HK_GPS::DOP_UNKNOWN;
    }
    _interim_state.hdop = dop;
    _interim_state.vdop = dop;
}

// Writes only the interim record, under the lock, and raises _new_data for read to publish it. An
// unusable fix is passed on too, so that the loss of the fix becomes visible.
void HK_GPS_DroneCAN::handle_fix2_msg(const Fix2 &msg, uint64_t local_us)
{
    WITH_SEMAPHORE(_sem);
    HK_GPS::GPS_State &s = _interim_state;
    _seen_fix2 = true;
    bool use_fix = false;
    switch (msg.status) {
    case Fix2::STATUS_NO_FIX:
        s.status = HK_GPS::NO_FIX;
        break;
    // No position, but the time is still taken below, because that block leaves out only
    // STATUS_NO_FIX.
    case Fix2::STATUS_TIME_ONLY:
        s.status = HK_GPS::NO_FIX;
        break;
    case Fix2::STATUS_2D_FIX:
        s.status = HK_GPS::GPS_OK_FIX_2D;
        use_fix = true;
        break;
    case Fix2::STATUS_3D_FIX:
        s.status = HK_GPS::GPS_OK_FIX_3D;
        use_fix = true;
        break;
    // An unknown status leaves the earlier s.status as it was, and use_fix stays false.
    default:
        break;
    }
    if (msg.status != Fix2::STATUS_NO_FIX) {
        if (msg.gnss_time_standard == Fix2::GNSS_TIME_STANDARD_UTC &&
            msg.gnss_timestamp.usec != 0) {
            const uint64_t utc_ms = msg.gnss_timestamp.usec / 1000U;
            // A time before the GPS epoch is no time at all.
            if (utc_ms >= UNIX_TO_GPS_MS) {
                // Splits the time into weeks and the rest: with 604800000 ms in a week, 1209601000
                // ms is week 2 and 1000 ms. The test above keeps the unsigned subtraction from
                // wrapping.
                const uint64_t gps_ms = utc_ms - UNIX_TO_GPS_MS;
                s.time_week = uint16_t(gps_ms / MS_PER_WEEK);
                s.time_week_ms = uint32_t(gps_ms % MS_PER_WEEK);
            }
        }
        // The mode refines only a 3D fix. A mode or sub-mode not named here leaves it a plain 3D
        // fix.
        if (s.status == HK_GPS::GPS_OK_FIX_3D) {
            if (msg.mode == Fix2::MODE_DGPS) {
                s.status = HK_GPS::GPS_OK_FIX_3D_DGPS;
            } else if (msg.mode == Fix2::MODE_RTK) {
                if (msg.sub_mode == Fix2::SUB_MODE_RTK_FLOAT) {
                    s.status = HK_GPS::GPS_OK_FIX_3D_RTK_FLOAT;
                } else if (msg.sub_mode == Fix2::SUB_MODE_RTK_FIXED) {
                    s.status = HK_GPS::GPS_OK_FIX_3D_RTK_FIXED;
                }
            }
        }
        // A position off the globe cannot be used (it would also wrap in
        // the record's 32-bit 1e-7 degrees).
        if (msg.latitude_deg_1e8 > MAX_LAT_1E8 || msg.latitude_deg_1e8 < -MAX_LAT_1E8 ||
            msg.longitude_deg_1e8 > MAX_LON_1E8 || msg.longitude_deg_1e8 < -MAX_LON_1E8) {
            use_fix = false;
            s.status = HK_GPS::NO_FIX;
        }
    }
    if (use_fix) {
        // From 1e-8 to 1e-7 degrees. After the range check the largest longitude is 1800000000,
        // which fits in 32 bits.
        s.location.lat = int32_t(msg.latitude_deg_1e8 / 10);
        s.location.lng = int32_t(msg.longitude_deg_1e8 / 10);
        // Height above mean sea level minus height above the ellipsoid, in metres: 500000 mm and
        // 547000 mm give -47 m.
        s.undulation = float(msg.height_msl_mm - msg.height_ellipsoid_mm) * 0.001f;
        s.have_undulation = true;
        set_alt_amsl_cm(s, msg.height_msl_mm / 10);
        handle_velocity(msg.ned_velocity[0], msg.ned_velocity[1], msg.ned_velocity[2]);
        // Only the layout of six values is understood: entry 0 is used as the horizontal variance,
        // entry 2 as the vertical one and entries 3 to 5 for velocity. Velocity variances of 0.01,
        // 0.01 and 0.25 average to 0.09, a speed accuracy of 0.3.
        if (msg.covariance.len == 6) {
            const float *c = msg.covariance.data;
            s.have_horizontal_accuracy = deviation_of(c[0], s.horizontal_accuracy);
            s.have_vertical_accuracy = deviation_of(c[2], s.vertical_accuracy);
            s.have_speed_accuracy = std::isfinite(c[3]) && std::isfinite(c[4]) &&
                                    std::isfinite(c[5]) &&
                                    deviation_of((c[3] + c[4] + c[5]) / 3.0f, s.speed_accuracy);
        } else {
            // Another layout says nothing we can read: an earlier fix's
            // accuracies must not pass for this one's.
            s.have_horizontal_accuracy = false;
            s.have_vertical_accuracy = false;
            s.have_speed_accuracy = false;
        }
        s.num_sats = msg.sats_used;
    } else {
        // Position and velocity keep their last values, so the accuracy flags and the satellite
        // count have to be withdrawn.
        s.have_vertical_velocity = false;
        s.have_horizontal_accuracy = false;
        s.have_vertical_accuracy = false;
        s.have_speed_accuracy = false;
        s.num_sats = 0;
    }
    // The position dilution serves only until an Auxiliary message has brought a usable horizontal
    // or vertical one. Later fixes must not overwrite those.
    if (!_seen_aux) {
        set_dops_from_pdop(msg.pdop);
    }
    const uint64_t stamp_us = msg.timestamp.usec;
    const uint64_t gnss_us = msg.gnss_timestamp.usec;
    const uint64_t corrected_us = _jitter.correct_offboard_timestamp_usec(stamp_us, local_us);
    // The time between measurement and message is taken off the corrected stamp: 4900000 against
    // 5000000 us with a corrected 7000000 gives 6900000. The comparison keeps the subtraction from
    // wrapping.
    if (gnss_us != 0 && gnss_us < stamp_us) {
        s.last_corrected_gps_time_us = corrected_us - (stamp_us - gnss_us);
        s.last_gps_time_ms = uint32_t(corrected_us / 1000U);
        s.corrected_timestamp_updated = true;
    } else {
        s.last_gps_time_ms = uint32_t(corrected_us / 1000U);
    }
    _new_data = true;
    // Once a node has spoken, NO_GPS is no longer true. read reports that status only while no
    // Fix2 message has arrived.
    if (!_seen_message) {
        if (s.status == HK_GPS::NO_GPS) {
            s.status = HK_GPS::NO_FIX;
        }
        _seen_message = true;
    }
}

// One usable dilution is enough to stop the use of the Fix2 value. The other field then keeps what
// it had.
void HK_GPS_DroneCAN::handle_aux_msg(const Auxiliary &msg)
{
    WITH_SEMAPHORE(_sem);
    uint16_t dop = 0;
    if (dop_x100(msg.hdop, dop)) {
        _seen_aux = true;
        _interim_state.hdop = dop;
    }
    if (dop_x100(msg.vdop, dop)) {
        _seen_aux = true;
        _interim_state.vdop = dop;
    }
}

void HK_GPS_DroneCAN::handle_heading_msg(const Heading &msg)
{
    // The instance indexes mb_params below, so a value out of range falls back to 0.
    const uint8_t instance =
        _interim_state.instance < HK_GPS::GPS_MAX_RECEIVERS ? _interim_state.instance : 0;
    WITH_SEMAPHORE(_sem);
    // A relative position heading takes precedence while a moving baseline type is set; a plain
    // heading would overwrite its yaw.
    if (_seen_relposheading && gps.mb_params[instance].type.get() != 0) {
        return;
    }
    HK_GPS::GPS_State &s = _interim_state;
    // Latches: once a valid heading has been announced, a later invalid one does not take the
    // configured mark away.
    if (!s.gps_yaw_configured) {
        s.gps_yaw_configured = msg.heading_valid;
    }
    // A heading that is not a number is no heading.
    const bool valid = msg.heading_valid && std::isfinite(msg.heading_rad);
    // The flag follows each message, but yaw and its time change only with a valid heading. The
    // time therefore tells the age of the last good value.
    s.have_gps_yaw = valid;
    if (valid) {
        s.gps_yaw = msg.heading_rad * RAD_TO_DEG;
        s.gps_yaw_time_ms = HK_HAL::millis();
    }
    const bool acc_valid = msg.heading_accuracy_valid && std::isfinite(msg.heading_accuracy_rad) &&
                           msg.heading_accuracy_rad >= 0.0f;
    // Judged apart from the heading: either can be valid without the other.
    s.have_gps_yaw_accuracy = acc_valid;
    if (acc_valid) {
        s.gps_yaw_accuracy = msg.heading_accuracy_rad * RAD_TO_DEG;
    }
}

void HK_GPS_DroneCAN::handle_status_msg(const Status &msg)
{
    WITH_SEMAPHORE(_sem);
    _seen_status = true;
    _healthy = msg.healthy;
    _status_flags = msg.status;
    // Written only when the codes change, so repeated status messages do not fill the log. The
    // text shows old and new codes, so it is built before the stored ones are replaced.
    if (_error_codes != msg.error_codes) {
        char text[64];
        snprintf(text, sizeof(text), "GPS %d: error changed (0x%08x/0x%08x)",
                 int(_interim_state.instance) + 1, unsigned(_error_codes),
                 unsigned(msg.error_codes));
        gps.neighbours().write_message(text);
        _error_codes = msg.error_codes;
    }
}

void HK_GPS_DroneCAN::handle_relposheading_msg(const RelPosHeading &msg)
{
    WITH_SEMAPHORE(_sem);
    HK_GPS::GPS_State &s = _interim_state;
    // Both marks are set before the values are checked. Even an unusable message shows that the
    // node sends this kind of heading, which makes handle_heading_msg step aside when a moving
    // baseline type is set.
    s.gps_yaw_configured = true;
    _seen_relposheading = true;
    if (!std::isfinite(msg.reported_heading_deg) || !std::isfinite(msg.relative_distance_m) ||
        !std::isfinite(msg.relative_down_pos_m)) {
        s.have_gps_yaw = false;
        return;
    }
    // The accuracy is taken over only when the yaw calculation has accepted the message; otherwise
    // the accuracy fields are left alone here.
    if (calculate_moving_base_yaw(s, msg.reported_heading_deg, msg.relative_distance_m,
                                  msg.relative_down_pos_m)) {
        const bool acc =
            msg.reported_heading_acc_available && std::isfinite(msg.reported_heading_acc_deg);
        if (acc) {
            s.gps_yaw_accuracy = msg.reported_heading_acc_deg;
        }
        s.have_gps_yaw_accuracy = acc;
    }
}

void HK_GPS_DroneCAN::handle_moving_baseline_msg(const MovingBaselineData &msg, uint8_t node_id)
{
    WITH_SEMAPHORE(_sem);
    if (_role != HK_GPS::GPS_ROLE_MB_BASE) {
        HK_HAL::StatusTextSink::send(
            SEVERITY_ERROR, "Incorrect Role set for DroneCAN GPS, %d should be Base", int(node_id));
        return;
    }
    // The role is right but probe could not allocate the parser, so there is nowhere to put the
    // bytes.
    if (_rtcm3_parser == nullptr) {
        return;
    }
    // The length is limited to the size of the array, so the loop cannot read past it whatever the
    // message claims.
    const uint16_t n =
        msg.data.len <= sizeof(msg.data.data) ? msg.data.len : uint16_t(sizeof(msg.data.data));
    for (uint16_t i = 0; i < n; i++) {
        _rtcm3_parser->read(msg.data.data[i]);
    }
}

// False without a parser, which probe creates only for the base role, and false while the parser
// has no packet to give.
bool HK_GPS_DroneCAN::get_RTCMV3(const uint8_t *&bytes, uint16_t &len)
{
    WITH_SEMAPHORE(_sem);
    if (_rtcm3_parser == nullptr) {
        return false;
    }
    len = _rtcm3_parser->get_len(bytes);
    return len > 0;
}

void HK_GPS_DroneCAN::clear_RTCMV3()
{
    WITH_SEMAPHORE(_sem);
    if (_rtcm3_parser != nullptr) {
        _rtcm3_parser->clear_packet();
    }
}

// ---------------------------------------------------------------------------
// Main thread
// ---------------------------------------------------------------------------

bool HK_GPS_DroneCAN::read()
{
    // Until the last configuration step is reached, read returns before it publishes a fix or
    // sends queued corrections. Handlers on the CAN thread keep filling the interim record
    // meanwhile.
    if (gps._auto_config.get() >= AUTO_CONFIG_NODES) {
        do_config();
        if (_cfg_step < 3) {
            return false;
        }
    }
    WITH_SEMAPHORE(_sem);
    // Called on every read so that bytes held back by the send interval still go out when no new
    // data is injected.
    send_rtcm();
    if (_new_data) {
        HK_GPS::GPS_State &s = _interim_state;
        // Besides capping large values, fminf returns the other argument when one is not a number,
        // so NaN becomes MAX_ACCURACY as well.
        s.horizontal_accuracy = fminf(s.horizontal_accuracy, MAX_ACCURACY);
        s.vertical_accuracy = fminf(s.vertical_accuracy, MAX_ACCURACY);
        s.speed_accuracy = fminf(s.speed_accuracy, MAX_ACCURACY);
        _new_data = false;
        state = s;
        // The flag belongs to one fix. It goes out with the copy and is cleared in the interim
        // record, or the next fix without a usable GNSS time would claim a fresh time stamp.
        s.corrected_timestamp_updated = false;
        if (state.last_corrected_gps_time_us != 0) {
            set_last_itow_ms(state.time_week_ms);
        }
        return true;
    }
    // No Fix2 message yet: the instance counts as absent rather than as a receiver without a fix.
    if (!_seen_message) {
        state.status = HK_GPS::NO_GPS;
    }
    return false;
}

// Status messages are optional. Until one has arrived the node gets the benefit of the doubt and
// counts as configured; is_healthy and logging_healthy follow the same rule.
bool HK_GPS_DroneCAN::is_configured()
{
    WITH_SEMAPHORE(_sem);
    return !_seen_status || (_status_flags & STATUS_ARMABLE) != 0;
}

bool HK_GPS_DroneCAN::is_healthy() const
{
    WITH_SEMAPHORE(_sem);
    return !_seen_status || _healthy;
}

bool HK_GPS_DroneCAN::logging_healthy() const
{
    WITH_SEMAPHORE(_sem);
    return !_seen_status || (_status_flags & STATUS_LOGGING) != 0;
}

// The codes are written in any case, but they mean something only when true is returned, after a
// first status message.
bool HK_GPS_DroneCAN::get_error_codes(uint32_t &error_codes) const
{
    WITH_SEMAPHORE(_sem);
    error_codes = _error_codes;
    return _seen_status;
}

// Queues the bytes and tries to send at once. Called for two receivers on one bus, it lets only
// one of them carry the stream, since send_rtcm broadcasts to the bus and a second copy would only
// add load.
void HK_GPS_DroneCAN::inject_data(const uint8_t *data, uint16_t len)
{
    const uint32_t now_ms = HK_HAL::millis();
    {
        WITH_SEMAPHORE(registry_sem());
        const Entry &first = _detected_modules[0];
        Entry &mine = _detected_modules[_detected_module];
        // Entry 0 goes first, and the same node pointer means the same bus. If entry 0 gets no
        // corrections for RTCM_SHARED_BUS_MS, this receiver takes over.
        if (_detected_module != 0 && mine.node == first.node &&
            now_ms - first.last_inject_ms < RTCM_SHARED_BUS_MS) {
            // The first receiver on this bus already carries them.
            return;
        }
        mine.last_inject_ms = now_ms;
    }
    WITH_SEMAPHORE(_sem);
    // Created on the first injection, so a receiver without corrections does not spend the memory.
    if (_rtcm_ring == nullptr) {
        _rtcm_ring = new (std::nothrow) ByteBuffer(RTCM_RING_SIZE + 1U); // one byte stays free
        // A size of 0 means the buffer has no storage. The object is then deleted and the pointer
        // cleared, so the next injection tries again.
        if (_rtcm_ring == nullptr || _rtcm_ring->get_size() == 0) {
            delete _rtcm_ring;
            _rtcm_ring = nullptr;
            return;
        }
    }
    (void)_rtcm_ring->write(data, len);
    send_rtcm();
}

uint32_t HK_GPS_DroneCAN::rtcm_pending() const
{
    WITH_SEMAPHORE(_sem);
    return _rtcm_ring != nullptr ? _rtcm_ring->available() : 0;
}

// Sends at most one message per RTCM_INTERVAL_MS, so a burst of corrections is spread out instead
// of flooding the bus. Whatever does not fit waits in the ring for a later call.
void HK_GPS_DroneCAN::send_rtcm()
{
    WITH_SEMAPHORE(_sem);
    if (_rtcm_ring == nullptr || _rtcm_ring->is_empty()) {
        return;
    }
    const uint32_t now_ms = HK_HAL::millis();
    if (now_ms - _last_rtcm_send_ms < RTCM_INTERVAL_MS) {
        return;
    }
    HK_DroneCANNodeIface *node = nullptr;
    {
        WITH_SEMAPHORE(registry_sem());
        node = _detected_modules[_detected_module].node;
    }
    if (node == nullptr) {
        return;
    }
    uint32_t n = 0;
    const uint8_t *p = _rtcm_ring->readptr(n);
    if (p == nullptr || n == 0) {
        return;
    }
    // The cap keeps the copy within the message array and the length within its 8-bit field.
    if (n > RTCM_MAX_MSG) {
        n = RTCM_MAX_MSG;
    }
    HK_DSDL::uavcan::equipment::gnss::RTCMStream msg{};
    msg.protocol_id = RTCM_PROTOCOL_RTCM3;
    memcpy(msg.data.data, p, n);
    msg.data.len = uint8_t(n);
    // The bytes leave the ring, and the interval starts, only when the broadcast was accepted.
    // After a refusal the next call offers the same bytes again.
    if (node->broadcast_rtcm(msg)) {
        _rtcm_ring->advance(n);
        _last_rtcm_send_ms = now_ms;
    }
}

// ---------------------------------------------------------------------------
// Node configuration
// ---------------------------------------------------------------------------

void HK_GPS_DroneCAN::do_config()
{
    // Advances a small state machine by at most one request per call: step 0 settles GPS_TYPE,
    // step 1 GPS_MB_ONLY_PORT, step 2 saves any change, and step 3 is done. The replies move the
    // step on, not the requests.
    HK_DroneCANNodeIface *node = nullptr;
    uint8_t node_id = 0;
    {
        WITH_SEMAPHORE(registry_sem());
        node = _detected_modules[_detected_module].node;
        node_id = _detected_modules[_detected_module].node_id;
    }
    if (node == nullptr) {
        return;
    }
    WITH_SEMAPHORE(_sem);
    const uint32_t now_ms = HK_HAL::millis();
    // Only one request is in flight. A reply clears _requested, so the next call continues at
    // once; without a reply this waits for CONFIG_RETRY_MS.
    if (_requested && now_ms - _request_ms < CONFIG_RETRY_MS) {
        return;
    }
    // Unanswered (the node's request timed out): asked again.
    _requested = false;
    _request_ms = now_ms;
    switch (_cfg_step) {
    case 0:
        // The result tells whether the request was accepted. If not, _requested stays false and
        // the next call tries again without waiting.
        _requested = node->request_param_int(node_id, "GPS_TYPE", &param_int_reply, this);
        break;
    case 1:
        // The port option concerns moving baseline roles only, so a normal receiver goes straight
        // to the save step.
        if (_role == HK_GPS::GPS_ROLE_NORMAL) {
            _cfg_step = 2;
            break;
        }
        _requested = node->request_param_int(node_id, "GPS_MB_ONLY_PORT", &param_int_reply, this);
        break;
    case 2:
        // Without a change there is nothing to save. Skipping the save also skips the node restart
        // that its reply asks for.
        if (_param_changed) {
            _requested = node->request_param_save(node_id, &param_save_reply, this);
        } else {
            _cfg_step = 3;
        }
        break;
    default:
        break;
    }
}

// Compares the node's value with the wanted one. On a difference it puts the wanted value into
// value and returns true to have it set; the answer to that set comes here again, now matches, and
// moves the step on. False means nothing is to be set.
bool HK_GPS_DroneCAN::param_int_reply(void *ctx, HK_DroneCANNodeIface *node, uint8_t node_id,
                                      const char *name, int32_t &value)
{
    (void)node;
    (void)node_id;
    HK_GPS_DroneCAN *d = static_cast<HK_GPS_DroneCAN *>(ctx);
    WITH_SEMAPHORE(d->_sem);
    d->_requested = false;
    int32_t wanted = 0;
    uint8_t step = 0;
    if (strcmp(name, "GPS_TYPE") == 0) {
        // A normal role has no demand on the type: wanted equals the reported value, so the step
        // passes without a write.
        wanted = d->_role == HK_GPS::GPS_ROLE_MB_BASE    ? NODE_TYPE_MB_BASE
                 : d->_role == HK_GPS::GPS_ROLE_MB_ROVER ? NODE_TYPE_MB_ROVER
                                                         : value;
        step = 0;
    } else if (strcmp(name, "GPS_MB_ONLY_PORT") == 0) {
        wanted = (d->gps._driver_options.get() & DRV_OPTION_MB_ONLY_PORT) != 0 ? 1 : 0;
        step = 1;
    } else {
        return false;
    }
    // A late or repeated answer for a step already passed must not set the step back.
    if (d->_cfg_step != step) {
        return false;
    }
    if (value != wanted) {
        // Set it; the node's answer to the set comes here again.
        value = wanted;
        // Remembered until step 2, where do_config uses it to decide on the save. The request mark
        // and time are renewed because the set is now the one awaiting an answer.
        d->_param_changed = true;
        d->_requested = true;
        d->_request_ms = HK_HAL::millis();
        return true;
    }
    d->_cfg_step = uint8_t(step + 1U);
    return false;
}

// Ends the configuration after a successful save. A failed save leaves the step at 2, so do_config
// asks for it again.
void HK_GPS_DroneCAN::param_save_reply(void *ctx, HK_DroneCANNodeIface *node, uint8_t node_id,
                                       bool success)
{
    HK_GPS_DroneCAN *d = static_cast<HK_GPS_DroneCAN *>(ctx);
    WITH_SEMAPHORE(d->_sem);
    d->_requested = false;
    // A reply outside the save step is dropped, so a repeated one cannot restart the node a second
    // time after the configuration is done.
    if (d->_cfg_step != 2) {
        return;
    }
    if (success) {
        d->_cfg_step = 3;
    }
    if (node != nullptr) {
        (void)node->request_restart(node_id);
    }
}

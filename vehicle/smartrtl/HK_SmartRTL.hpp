#pragma once
// HK_SmartRTL: the breadcrumb path the vehicle drives home along. While
// the vehicle drives, the 3 Hz "save_position" task adds the estimate's
// position (north-east-down metres from the origin) whenever it has moved
// SRTL_ACCURACY from the last saved point; the I/O thread keeps the path
// short in steps of at most 200 µs, by simplification (points that lie
// within SRTL_ACCURACY / 2 of a straight line between kept points go) and
// pruning (where the path passes within SRTL_ACCURACY of itself, the loop
// between is cut and the crossing's midpoint replaces its first point).
// ModeSmartRTL asks for a thorough clean-up, then pops the points in
// reverse order.
//
// Threads: add (update, set_home), pop and peek run on the main thread;
// run_background_cleanup on the I/O thread. Both take the path semaphore
// without waiting and skip (logging the refusal) when the other holds it;
// the simplification and pruning bookkeeping belongs to the I/O thread
// alone. The buffers are allocated once in init() for at most 500 points.
//
// Every action writes an SRTL record (active, count, capacity, action,
// point) through the services.

#include "core/math/Vector3.hpp"
#include "core/param/HK_Param.hpp"
#include "core/param/HK_ParamT.hpp"
#include "hal/Functor.hpp"
#include "hal/Semaphore.hpp"

#include <cstdint>

// What HK_SmartRTL needs from the vehicle (borrowed; outlives it).
class HK_SmartRTL_Services {
public:
    virtual ~HK_SmartRTL_Services() = default;
    virtual uint32_t millis() = 0;
    virtual uint32_t micros() = 0;
    // North, east, down in metres from the estimate's origin; false
    // without a position.
    virtual bool position_ned(Vector3<float> &pos_m) = 0;
    // One SRTL record.
    virtual void write_log(bool active, uint16_t num_points, uint16_t max_points, uint8_t action,
                           const Vector3<float> &point) = 0;
    virtual void send_text(uint8_t severity, const char *text) = 0;
    // Runs proc on every I/O-thread cycle from now on.
    virtual void register_io_process(Functor<void> proc) = 0;
    // A semaphore for the path, kept for ever; null when none is left.
    virtual HK_HAL::Semaphore *new_semaphore() = 0;
};

class HK_SmartRTL {
public:
    // The SRTL record's Action field.
    enum Action : uint8_t {
        ACTION_ADD_POINT = 0,
        ACTION_PRUNE = 1,
        ACTION_SIMPLIFY = 2,
        ACTION_ADD_FAILED_NO_SEMAPHORE = 3,
        ACTION_ADD_FAILED_PATH_FULL = 4,
        ACTION_POP_FAILED_NO_SEMAPHORE = 5,
        ACTION_PEEK_FAILED_NO_SEMAPHORE = 6,
        ACTION_DEACTIVATED_INIT_FAILED = 7,
        ACTION_DEACTIVATED_BAD_POSITION = 9,
        ACTION_DEACTIVATED_PATH_FULL_TIMEOUT = 10,
        ACTION_DEACTIVATED_PROGRAM_ERROR = 11,
    };
    // Thorough clean-up types; 0 keeps the type asked for last.
    enum CleanupType : uint8_t {
        CLEANUP_KEEP = 0,
        CLEANUP_ALL = 1,
        CLEANUP_SIMPLIFY_ONLY = 2,
        CLEANUP_PRUNE_ONLY = 3,
    };
    // What a pop or peek found.
    enum class PathResult : uint8_t {
        OK,
        // No point left, or SmartRTL is not active.
        EMPTY,
        // The I/O thread holds the path: ask again next pass.
        BUSY,
    };

    static constexpr uint16_t POINTS_MAX = 500;
    static constexpr uint32_t TIMEOUT_MS = 15000;
    static constexpr uint32_t STEP_LIMIT_US = 200;

    // example_mode: no logging and no background task (a demonstration
    // object that never runs on the vehicle's threads).
    explicit HK_SmartRTL(bool example_mode = false);
    ~HK_SmartRTL();
    HK_SmartRTL(const HK_SmartRTL &) = delete;
    HK_SmartRTL &operator=(const HK_SmartRTL &) = delete;

    // Before init(). Borrowed.
    void set_services(HK_SmartRTL_Services *services) { _services = services; }

    // Once, at start-up (later calls do nothing). Limits SRTL_POINTS to
    // 0..500 in memory; with a capacity above 0 and SRTL_ACCURACY above
    // zero allocates the path, the loop table and the simplification
    // stack (zero-filled) and registers the background step. A failed
    // allocation frees all three and deactivates ("init failed").
    void init();

    // Empties the path and restarts the clean-ups; with a good position
    // (read from the services, or given) it becomes the first point and
    // SmartRTL becomes active. Main thread: arming and a new home.
    void set_home(bool position_ok);
    void set_home(bool position_ok, const Vector3<float> &position);

    // The 3 Hz task's call: saves home first when not yet saved; when
    // active and save_position, reads the position and adds it (see the
    // position update in DESIGN.md). Main thread.
    void update(bool position_ok, bool save_position);
    // The position update itself, with the position given.
    void update(bool position_ok, const Vector3<float> &position);

    // The last point, removed (pop) or not (peek). Main thread.
    PathResult pop_point(Vector3<float> &point);
    PathResult peek_point(Vector3<float> &point);

    // Polled by the mode until true: makes a request (type 0 keeps the
    // last type) and returns true once the I/O thread has finished it.
    // False while inactive.
    bool request_thorough_cleanup(uint8_t type = CLEANUP_KEEP);

    // The I/O thread's step: at most one bounded piece of work.
    void run_background_cleanup();

    bool is_active() const { return _active; }
    uint16_t get_num_points() const { return _path_points_count; }
    uint16_t get_max_points() const { return _path_points_max; }
    // The point at index (0 is home), for tests and the log; no lock.
    Vector3<float> point(uint16_t index) const { return _path[index]; }

    // SRTL_ACCURACY (m) and SRTL_POINTS, as the ground station sets them.
    HK_Float &accuracy_param() { return _accuracy; }
    HK_Int16 &points_param() { return _points_max; }

    static const HK_Param::GroupInfo var_info[];

    // The work in pieces, public for the unit tests and the benchmarks
    // (I/O thread only on the vehicle).
    void detect_simplifications();
    void remove_points_by_simplify_bitmask();
    void detect_loops();
    bool remove_points_by_loops(uint16_t num_points_to_remove);
    bool thorough_cleanup(uint16_t path_points_count, uint8_t clean_type);
    void routine_cleanup(uint16_t path_points_count, uint16_t path_points_completed_limit);
    void restart_simplification(uint16_t path_points_count);
    void restart_pruning(uint16_t path_points_count);
    // Back to idle with nothing simplified or pruned (the path unchanged).
    void reset_simplification();
    void reset_pruning();
    bool simplify_complete() const { return _simplify.complete && !_simplify.removal_required; }
    bool prune_complete() const { return _prune.complete; }
    uint16_t loop_count() const { return _prune.loops_count; }

    // The closest distance between segments p1-p2 and p3-p4 and the
    // midpoint of their closest points; parallel segments (denominator
    // below single-precision epsilon) are infinitely far apart.
    static float segment_segment_dist(const Vector3<float> &p1, const Vector3<float> &p2,
                                      const Vector3<float> &p3, const Vector3<float> &p4,
                                      Vector3<float> &midpoint);

private:
    struct LoopRecord {
        uint16_t start_index;
        uint16_t end_index;
        Vector3<float> halfway_point;
        float length_squared;
    };
    struct StartFinish {
        uint16_t start;
        uint16_t finish;
    };

    bool add_point(const Vector3<float> &point);
    bool add_loop(uint16_t start_index, uint16_t end_index, const Vector3<float> &midpoint);
    void deactivate(uint8_t action, const char *reason);
    void log_action(uint8_t action, const Vector3<float> &point = Vector3<float>());
    uint32_t now_ms() const;
    uint32_t now_us() const;
    bool take_path() { return _path_sem != nullptr && _path_sem->take_nonblocking(); }
    void give_path() { _path_sem->give(); }
    bool keep(uint16_t i) const { return (_simplify.bitmask[i / 32] & (1UL << (i % 32))) != 0; }
    void clear_keep(uint16_t i) { _simplify.bitmask[i / 32] &= ~(1UL << (i % 32)); }
    void set_all_keep();

    HK_Float _accuracy;   // SRTL_ACCURACY, m, default 2
    HK_Int16 _points_max; // SRTL_POINTS, 0..500, default 300
    HK_Int32 _options;    // SRTL_OPTIONS, not read

    HK_SmartRTL_Services *_services = nullptr;
    bool _example_mode;
    bool _home_saved = false;
    volatile bool _active = false;
    bool _init_done = false;
    uint32_t _last_good_position_ms = 0;
    uint32_t _last_position_save_ms = 0;
    // Written by the main thread (request) and the I/O thread (complete).
    volatile uint32_t _thorough_clean_request_ms = 0;
    volatile uint32_t _thorough_clean_complete_ms = 0;
    uint32_t _last_low_space_notify_ms = 0;
    volatile uint8_t _thorough_clean_type = CLEANUP_ALL;

    Vector3<float> *_path = nullptr;
    volatile uint16_t _path_points_count = 0;
    uint16_t _path_points_max = 0;
    volatile uint16_t _path_points_completed_limit = POINTS_MAX;
    // A new home emptied the path: the I/O thread resets its bookkeeping
    // at its next cycle (set and cleared under the path semaphore).
    volatile bool _reset_pending = false;
    HK_HAL::Semaphore *_path_sem = nullptr;

    struct {
        bool complete = true;
        bool removal_required = false;
        uint16_t path_points_count = 0;
        uint16_t path_points_completed = POINTS_MAX;
        StartFinish *stack = nullptr;
        uint16_t stack_max = 0;
        uint16_t stack_count = 0;
        uint32_t bitmask[(POINTS_MAX + 31) / 32] = {};
    } _simplify;

    struct {
        bool complete = true;
        // Points left the path since the loops were found: the table's
        // indices no longer name them.
        bool stale = false;
        uint16_t path_points_count = 0;
        uint16_t path_points_completed = 0;
        uint16_t i = 0;
        uint16_t j = 0;
        LoopRecord *loops = nullptr;
        uint16_t loops_max = 0;
        uint16_t loops_count = 0;
    } _prune;

    friend struct HK_SmartRTLOffsets;
};

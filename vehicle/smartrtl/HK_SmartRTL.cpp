/*
 * Records where the vehicle has been as an array of points, thins that array in short background
 * steps and hands the points back from the end. The main thread appends and pops; the I/O thread
 * first searches the path, noting its findings in a keep bitmask and a loop table, and later
 * applies them under the semaphore. Findings are array indices, so whatever shifts points must
 * also discard or correct them. init() has to succeed before set_home() can activate anything, and
 * set_home() must store a first point before positions are recorded.
 */
#include "vehicle/smartrtl/HK_SmartRTL.hpp"

#include <cmath>
#include <cstddef>
#include <cstdio>
#include <new>

namespace {

// A number below this counts as zero (single-precision epsilon).
constexpr float SMALL = 1.1920929e-7f;

} // namespace

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
// A friend of HK_SmartRTL, so it can take the offsets of private members for the table below. The
// class is not standard-layout, which is why the offsetof warning is silenced around it.
struct HK_SmartRTLOffsets {
    static constexpr size_t accuracy = offsetof(HK_SmartRTL, _accuracy);
    static constexpr size_t points = offsetof(HK_SmartRTL, _points_max);
    static constexpr size_t options = offsetof(HK_SmartRTL, _options);
};
// Each offset is relative to the object handed to setup_object_defaults(). The defaults are
// written as floats whatever the parameter's type.
const HK_Param::GroupInfo HK_SmartRTL::var_info[] = {
    {"ACCURACY", HK_SmartRTLOffsets::accuracy, {2.0f}, 0, 0, HK_PARAM_FLOAT},
    {"POINTS", HK_SmartRTLOffsets::points, {300.0f}, 0, 1, HK_PARAM_INT16},
    {"OPTIONS", HK_SmartRTLOffsets::options, {0.0f}, 0, 2, HK_PARAM_INT32},
    {"", 0, {0.0f}, 0, 0, HK_PARAM_NONE},
};
#pragma GCC diagnostic pop

HK_SmartRTL::HK_SmartRTL(bool example_mode) : _example_mode(example_mode)
{
    // Gives the parameters their defaults, which init() reads for the sizes and limits.
    HK_Param::setup_object_defaults(this, var_info);
    set_all_keep();
}

// Deleting null is harmless, so this also suits an object whose init() never ran or failed. The
// semaphore is not released, since the services keep it for ever.
HK_SmartRTL::~HK_SmartRTL()
{
    delete[] _path;
    delete[] _prune.loops;
    delete[] _simplify.stack;
}

// Without services the clock stands at 0, so elapsed times come out as 0 and no timeout expires.
uint32_t HK_SmartRTL::now_ms() const
{
    return _services != nullptr ? _services->millis() : 0;
}

uint32_t HK_SmartRTL::now_us() const
{
    return _services != nullptr ? _services->micros() : 0;
}

void HK_SmartRTL::log_action(uint8_t action, const Vector3<float> &point)
{
    if (_example_mode || _services == nullptr) {
        return;
    }
    _services->write_log(_active, _path_points_count, _path_points_max, action, point);
}

void HK_SmartRTL::deactivate(uint8_t action, const char *reason)
{
    // Cleared before logging so that the record already shows the inactive state. _home_saved is
    // left alone, so once a home has been saved update() does not reactivate by itself; that takes
    // another set_home().
    _active = false;
    log_action(action);
    if (_services != nullptr) {
        char text[64];
        snprintf(text, sizeof(text), "SmartRTL deactivated: %s", reason);
        _services->send_text(4, text);
    }
}

// One bit per point, 1 meaning keep: point 40 is bit 8 of word 1. Starting from all ones means a
// point is dropped only after a search has cleared its bit.
void HK_SmartRTL::set_all_keep()
{
    for (uint32_t &w : _simplify.bitmask) {
        w = 0xFFFFFFFFUL;
    }
}

// ---------------------------------------------------------------------------
// Start-up and the main thread's side
// ---------------------------------------------------------------------------

void HK_SmartRTL::init()
{
    if (_init_done) {
        return;
    }
    // Set before anything can fail, so a failed start-up is not tried again.
    _init_done = true;
    int16_t points = _points_max.get();
    points = points < 0 ? 0 : (points > int16_t(POINTS_MAX) ? int16_t(POINTS_MAX) : points);
    _points_max.set(points);
    // With no capacity or no usable accuracy the path stays null, and set_home() then returns
    // early, so SmartRTL stays inactive.
    if (points <= 0 || _accuracy.get() < SMALL) {
        return;
    }
    const uint16_t n = uint16_t(points);
    // The work buffers scale with the capacity: 300 points give 75 loop records and 201 stack
    // entries.
    const uint16_t loops_max = uint16_t(float(n) * 0.25f);
    const uint16_t stack_max = uint16_t(float(n) * 2.0f / 3.0f + 1.0f);
    _path = new (std::nothrow) Vector3<float>[n]();
    // Fewer than four points give loops_max 0. One record is still allocated, but add_loop() goes
    // by loops_max and refuses to use it.
    _prune.loops = new (std::nothrow) LoopRecord[loops_max > 0 ? loops_max : 1]();
    _simplify.stack = new (std::nothrow) StartFinish[stack_max]();
    // Without services there is no semaphore, which counts as a failed start-up below.
    _path_sem = _services != nullptr ? _services->new_semaphore() : nullptr;
    if (_path == nullptr || _prune.loops == nullptr || _simplify.stack == nullptr ||
        _path_sem == nullptr) {
        delete[] _path;
        delete[] _prune.loops;
        delete[] _simplify.stack;
        // The pointers must be nulled after the delete: the destructor deletes them again, and a
        // null _path is what turns set_home() and the background step away.
        _path = nullptr;
        _prune.loops = nullptr;
        _simplify.stack = nullptr;
        deactivate(ACTION_DEACTIVATED_INIT_FAILED, "init failed");
        return;
    }
    // The capacities are set only once all the buffers exist, so until then they read 0.
    _path_points_max = n;
    _prune.loops_max = loops_max;
    _simplify.stack_max = stack_max;
    if (!_example_mode && _services != nullptr) {
        _services->register_io_process(
            FUNCTOR_BIND_MEMBER(&HK_SmartRTL::run_background_cleanup, void));
    }
}

void HK_SmartRTL::set_home(bool position_ok)
{
    Vector3<float> position;
    // Without a position the call below still goes through and empties the path; it just adds no
    // first point.
    const bool have = position_ok && _services != nullptr && _services->position_ned(position);
    set_home(have, position);
}

void HK_SmartRTL::set_home(bool position_ok, const Vector3<float> &position)
{
    if (_path == nullptr) {
        return;
    }
    // The I/O thread may be in the middle of a step over the old path: it
    // resets its own bookkeeping at the start of its next cycle, and its
    // removals give way until then. Only the path is emptied here, under
    // the semaphore (held by the I/O thread for microseconds at a time).
    if (!_path_sem->take(5)) {
        log_action(ACTION_ADD_FAILED_NO_SEMAPHORE, position);
        return;
    }
    _path_points_count = 0;
    // POINTS_MAX stands for "nothing popped", so pops from the old path do not cut into the new
    // one.
    _path_points_completed_limit = POINTS_MAX;
    _reset_pending = true;
    if (_example_mode) {
        // No I/O thread: nothing runs concurrently.
        reset_simplification();
        reset_pruning();
        _reset_pending = false;
    }
    give_path();
    if (!position_ok) {
        return;
    }
    // add_point() takes the semaphore itself without waiting, so it had to be given back first.
    if (add_point(position)) {
        // Both timeouts start from the moment home is stored.
        _last_good_position_ms = now_ms();
        _last_position_save_ms = _last_good_position_ms;
        _active = true;
        _home_saved = true;
    }
}

void HK_SmartRTL::update(bool position_ok, bool save_position)
{
    // Tried again on every call until a home is stored, so a late position fix still activates
    // SmartRTL.
    if (!_home_saved && position_ok) {
        set_home(true);
    }
    if (_active && save_position) {
        Vector3<float> position;
        const bool have = _services != nullptr && _services->position_ned(position);
        update(have, position);
    }
}

void HK_SmartRTL::update(bool position_ok, const Vector3<float> &position)
{
    // Ages are unsigned differences from this time, so they stay right when the millisecond
    // counter wraps.
    const uint32_t now = now_ms();
    if (position_ok) {
        _last_good_position_ms = now;
        // A busy semaphore also makes this false, but any later success restarts the timer.
        // Deactivation needs more than 15 s without one success.
        if (add_point(position)) {
            _last_position_save_ms = now;
        } else if (now - _last_position_save_ms > TIMEOUT_MS) {
            deactivate(ACTION_DEACTIVATED_PATH_FULL_TIMEOUT, "buffer full");
        }
    } else if (now - _last_good_position_ms > TIMEOUT_MS) {
        deactivate(ACTION_DEACTIVATED_BAD_POSITION, "bad position");
    }
}

// Too close to the last point is not a failure: nothing needed adding.
bool HK_SmartRTL::add_point(const Vector3<float> &point)
{
    if (!take_path()) {
        log_action(ACTION_ADD_FAILED_NO_SEMAPHORE, point);
        return false;
    }
    const uint16_t count = _path_points_count;
    // Squared distances are compared to save a square root. With an accuracy of 2 m, a point 1.5 m
    // away gives 2.25 < 4 and is dropped as a success, so a parked vehicle does not run into the
    // path-full timeout.
    if (count > 0 &&
        (point - _path[count - 1]).length_squared() < _accuracy.get() * _accuracy.get()) {
        give_path();
        return true;
    }
    if (count >= _path_points_max) {
        give_path();
        log_action(ACTION_ADD_FAILED_PATH_FULL, point);
        return false;
    }
    // The new point goes in behind the counted ones, so an append leaves the points the I/O thread
    // is searching where they are.
    _path[count] = point;
    _path_points_count = uint16_t(count + 1);
    give_path();
    log_action(ACTION_ADD_POINT, point);
    return true;
}

HK_SmartRTL::PathResult HK_SmartRTL::pop_point(Vector3<float> &point)
{
    if (!_active) {
        return PathResult::EMPTY;
    }
    if (!take_path()) {
        log_action(ACTION_POP_FAILED_NO_SEMAPHORE);
        return PathResult::BUSY;
    }
    const uint16_t count = _path_points_count;
    if (count == 0) {
        give_path();
        return PathResult::EMPTY;
    }
    point = _path[count - 1];
    _path_points_count = uint16_t(count - 1);
    // Tells the I/O thread how far its finished work still holds. Popping three of 100 points
    // leaves 97 here, and that stays even if new points are added before the next background
    // cycle.
    _path_points_completed_limit = _path_points_count;
    give_path();
    return PathResult::OK;
}

HK_SmartRTL::PathResult HK_SmartRTL::peek_point(Vector3<float> &point)
{
    if (!_active) {
        return PathResult::EMPTY;
    }
    if (!take_path()) {
        log_action(ACTION_PEEK_FAILED_NO_SEMAPHORE);
        return PathResult::BUSY;
    }
    const uint16_t count = _path_points_count;
    if (count == 0) {
        give_path();
        return PathResult::EMPTY;
    }
    point = _path[count - 1];
    give_path();
    return PathResult::OK;
}

// Works as a handshake of two time stamps: the request is set here, and the I/O thread copies it
// to the completion stamp when done. A call made while a request is pending does not change its
// type.
bool HK_SmartRTL::request_thorough_cleanup(uint8_t type)
{
    if (!_active) {
        return false;
    }
    const uint32_t request = _thorough_clean_request_ms;
    if (request != 0 && _thorough_clean_complete_ms == request) {
        // Taking the request back lets the I/O thread return to routine work and clear its
        // completion stamp.
        _thorough_clean_request_ms = 0;
        return true;
    }
    if (request == 0) {
        // The type is stored before the stamp, because a nonzero stamp is what makes the I/O
        // thread read the type.
        if (type != CLEANUP_KEEP) {
            _thorough_clean_type = type;
        }
        const uint32_t now = now_ms();
        // 0 means "no request", so a clock reading of 0 is stored as 1.
        _thorough_clean_request_ms = now != 0 ? now : 1;
    }
    return false;
}

// ---------------------------------------------------------------------------
// The I/O thread's side
// ---------------------------------------------------------------------------

void HK_SmartRTL::run_background_cleanup()
{
    if (!_active || _path == nullptr) {
        return;
    }
    // When the main thread holds the path, this cycle is skipped and the work waits for the next
    // one.
    if (!take_path()) {
        return;
    }
    if (_reset_pending) {
        reset_simplification();
        reset_pruning();
        _reset_pending = false;
    }
    // Read and rearmed under the semaphore, so a pop cannot slip in between and be lost.
    const uint16_t limit = _path_points_completed_limit;
    _path_points_completed_limit = POINTS_MAX;
    const uint16_t count = _path_points_count;
    give_path();

    // Copied once, so that the completion stamp matches the request that was actually served.
    const uint32_t request = _thorough_clean_request_ms;
    if (request != 0) {
        // A finished request waits, untouched, until the mode has seen it:
        // clearing its completion here would make the mode wait for a
        // second pass.
        if (_thorough_clean_complete_ms != request &&
            thorough_cleanup(count, _thorough_clean_type)) {
            _thorough_clean_complete_ms = request;
        }
        return;
    }
    _thorough_clean_complete_ms = 0;
    routine_cleanup(count, limit);
    const uint32_t now = now_ms();
    // With 300 points the warning starts at 291, and it is repeated at most every 10 s.
    if (count > 0 && count + 9U >= _path_points_max && now - _last_low_space_notify_ms > 10000) {
        _last_low_space_notify_ms = now;
        if (_services != nullptr) {
            _services->send_text(6, "SmartRTL Low on space!");
        }
    }
}

// Does one piece of work per call and returns. The order matters: a simplification is finished and
// its points removed before loops are searched, because the removal shifts the indices that loops
// are recorded by.
void HK_SmartRTL::routine_cleanup(uint16_t path_points_count, uint16_t path_points_completed_limit)
{
    if (!_simplify.complete) {
        detect_simplifications();
        return;
    }
    if (_simplify.removal_required) {
        remove_points_by_simplify_bitmask();
        return;
    }
    if (!_prune.complete) {
        detect_loops();
        return;
    }
    // Loops are looked for in the simplified part of the path, so a change in its length or a
    // stale table starts a new search.
    if (_prune.stale || _prune.path_points_count != _simplify.path_points_completed) {
        restart_pruning(_simplify.path_points_completed);
        if (!_prune.complete) {
            detect_loops();
        }
        return;
    }
    // Points popped since the last pass are no longer the work's.
    if (_simplify.path_points_completed > path_points_completed_limit) {
        _simplify.path_points_completed = path_points_completed_limit;
    }
    if (_prune.path_points_completed > path_points_completed_limit) {
        _prune.path_points_completed = path_points_completed_limit;
    }
    if (path_points_completed_limit < POINTS_MAX) {
        // Loops reaching past the popped end no longer exist.
        uint16_t kept = 0;
        // Compacts the table in place; kept never runs ahead of k, so no record is overwritten
        // before it is read.
        for (uint16_t k = 0; k < _prune.loops_count; k++) {
            if (_prune.loops[k].end_index < path_points_completed_limit) {
                _prune.loops[kept++] = _prune.loops[k];
            }
        }
        _prune.loops_count = kept;
    }
    const uint16_t not_simplified =
        path_points_count > _simplify.path_points_completed
            ? uint16_t(path_points_count - _simplify.path_points_completed)
            : 0;
    // Fifty new points are worth a simplification at any time. Otherwise work is done only with 10
    // or fewer places free: at 292 of 300 points, 7 new ones lead to cutting loops, while 22 new
    // ones lead to simplifying first.
    if (not_simplified >= 50) {
        restart_simplification(path_points_count);
    } else if (_path_points_max - path_points_count > 10) {
        // room enough
    } else if (not_simplified <= 9) {
        (void)remove_points_by_loops(10);
    } else {
        restart_simplification(path_points_count);
    }
}

// Called once per cycle until it returns true, advancing by one stage each time. The stage is read
// from the simplification and pruning state, so nothing else has to be remembered between calls.
bool HK_SmartRTL::thorough_cleanup(uint16_t path_points_count, uint8_t clean_type)
{
    if (clean_type != CLEANUP_PRUNE_ONLY) {
        // After the removal the completed count equals the new path length, so this does not start
        // the same work over.
        if (_simplify.complete && !_simplify.removal_required &&
            path_points_count != _simplify.path_points_completed) {
            restart_simplification(path_points_count);
        }
        if (!_simplify.complete) {
            detect_simplifications();
            return false;
        }
        if (_simplify.removal_required) {
            remove_points_by_simplify_bitmask();
            return false;
        }
        if (clean_type == CLEANUP_SIMPLIFY_ONLY) {
            return true;
        }
    }
    // Pruning covers the raw path when simplification is skipped, and the simplified part
    // otherwise.
    const uint16_t count =
        clean_type == CLEANUP_PRUNE_ONLY ? path_points_count : _simplify.path_points_completed;
    if (_prune.complete && (_prune.stale || _prune.path_points_count != count)) {
        restart_pruning(count);
    }
    if (_prune.complete) {
        // POINTS_MAX is more than a path can lose, so the whole table is worked off. False, as
        // when the semaphore is busy, brings the next cycle back here.
        return remove_points_by_loops(POINTS_MAX);
    }
    detect_loops();
    return false;
}

void HK_SmartRTL::reset_simplification()
{
    // Complete with nothing to remove is the idle state. A completed count of 0 makes the next run
    // start from the first point.
    _simplify.complete = true;
    _simplify.removal_required = false;
    _simplify.path_points_count = 0;
    _simplify.path_points_completed = 0;
    _simplify.stack_count = 0;
    set_all_keep();
}

void HK_SmartRTL::reset_pruning()
{
    _prune.complete = true;
    _prune.stale = false;
    _prune.path_points_count = 0;
    _prune.path_points_completed = 0;
    _prune.i = 0;
    _prune.j = 0;
    // Emptying the table needs only the count; the buffer stays allocated.
    _prune.loops_count = 0;
}

void HK_SmartRTL::restart_simplification(uint16_t path_points_count)
{
    if (_simplify.stack == nullptr) {
        return;
    }
    _simplify.complete = false;
    _simplify.removal_required = false;
    _simplify.path_points_count = path_points_count;
    _simplify.stack_count = 0;
    set_all_keep();
    // Two points or fewer have nothing in between to drop. The stack stays empty and
    // detect_simplifications() finishes at once.
    if (path_points_count > 2) {
        const uint16_t done = _simplify.path_points_completed;
        // Starts from the last point already simplified, so the new stretch joins the old one:
        // with 100 done and 150 in the path, the range is 99 to 149.
        _simplify.stack[0] = {uint16_t(done > 0 ? done - 1 : 0), uint16_t(path_points_count - 1)};
        _simplify.stack_count = 1;
    }
}

void HK_SmartRTL::restart_pruning(uint16_t path_points_count)
{
    // When the table is not stale, its loops and the completed count are kept, and the search then
    // covers just the newer segments.
    if (_prune.stale) {
        // The table's indices name points that moved: find them anew.
        _prune.loops_count = 0;
        _prune.path_points_completed = 0;
        _prune.stale = false;
    }
    _prune.complete = false;
    _prune.path_points_count = path_points_count;
    // The search runs from the last segment backwards. j starts at 0 because detect_loops()
    // increments it before use.
    _prune.i = path_points_count > 0 ? uint16_t(path_points_count - 1) : 0;
    _prune.j = 0;
}

// Iterative Ramer-Douglas-Peucker over the points from the last simplified
// one to the end.
void HK_SmartRTL::detect_simplifications()
{
    if (_simplify.complete) {
        return;
    }
    if (_simplify.path_points_count <= 2) {
        _simplify.path_points_completed = _simplify.path_points_count;
        _simplify.complete = true;
        return;
    }
    // Half the accuracy: 1 m for the default of 2 m.
    const float tolerance = _accuracy.get() * 0.5f;
    const uint32_t start_us = now_us();
    while (_simplify.stack_count > 0) {
        // Checked before an entry is taken off the stack, so stopping here loses nothing and the
        // next call carries on with the same entry.
        if (now_us() - start_us > STEP_LIMIT_US) {
            return;
        }
        const StartFinish sf = _simplify.stack[--_simplify.stack_count];
        float max_dist = 0.0f;
        int32_t farthest = -1;
        for (uint16_t k = uint16_t(sf.start + 1); k < sf.finish; k++) {
            if (!keep(k)) {
                continue;
            }
            const float dist = _path[k].distance_to_segment(_path[sf.start], _path[sf.finish]);
            if (dist > max_dist) {
                max_dist = dist;
                farthest = k;
            }
        }
        // A point too far off the line must stay, and it divides the range. If point 4 is 1.5 m
        // off the line from 0 to 10, with a tolerance of 1 m, the ranges 0 to 4 and 4 to 10
        // follow, sharing point 4 as an end.
        if (farthest >= 0 && max_dist > tolerance) {
            // The split has taken one entry off and puts two back, so two free places are needed.
            if (_simplify.stack_count + 2U > _simplify.stack_max) {
                _simplify.complete = true;
                return;
            }
            _simplify.stack[_simplify.stack_count++] = {sf.start, uint16_t(farthest)};
            _simplify.stack[_simplify.stack_count++] = {uint16_t(farthest), sf.finish};
        } else {
            // The straight line represents the whole range well enough, so the points between its
            // ends are marked. The path itself is not touched until
            // remove_points_by_simplify_bitmask() holds the semaphore.
            for (uint16_t k = uint16_t(sf.start + 1); k < sf.finish; k++) {
                if (keep(k)) {
                    clear_keep(k);
                    _simplify.removal_required = true;
                }
            }
        }
    }
    _simplify.path_points_completed = _simplify.path_points_count;
    _simplify.complete = true;
}

void HK_SmartRTL::remove_points_by_simplify_bitmask()
{
    // removal_required stays set, so the removal is tried again on a later cycle.
    if (!take_path()) {
        return;
    }
    if (_reset_pending) {
        // The bits are the old path's.
        give_path();
        return;
    }
    // Read afresh under the semaphore. Points added since the search still have their keep bits
    // set and move down with the rest.
    const uint16_t count = _path_points_count;
    // Starts at 1, so the first point, home, survives whatever the bits say. With bits 2 and 3
    // cleared in a path of six, point 4 moves to 2, point 5 to 3, and the count becomes 4.
    uint16_t dest = 1;
    uint16_t removed = 0;
    for (uint16_t src = 1; src < count; src++) {
        if (keep(src)) {
            _path[dest++] = _path[src];
        } else {
            log_action(ACTION_SIMPLIFY, _path[src]);
            removed++;
        }
    }
    // More points removed than were examined, or a path left empty, means that the bits do not
    // belong to this path.
    if (removed < count && removed <= _simplify.path_points_count) {
        _path_points_count = uint16_t(count - removed);
        _simplify.path_points_count = uint16_t(_simplify.path_points_count - removed);
        _simplify.path_points_completed = _simplify.path_points_completed > removed
                                              ? uint16_t(_simplify.path_points_completed - removed)
                                              : 0;
        if (removed > 0) {
            // The recorded loop indices now point at shifted points, so the next restart_pruning()
            // empties the table.
            _prune.stale = true;
        }
    } else {
        give_path();
        deactivate(ACTION_DEACTIVATED_PROGRAM_ERROR, "program error");
        set_all_keep();
        _simplify.removal_required = false;
        return;
    }
    give_path();
    // The bits were for the old indices; left as they are, they would remove other points next
    // time.
    set_all_keep();
    _simplify.removal_required = false;
}

void HK_SmartRTL::detect_loops()
{
    if (_prune.complete) {
        return;
    }
    // Three points make at most two segments, and those share an end, so no loop is possible.
    if (_prune.path_points_count <= 3) {
        _prune.path_points_completed = _prune.path_points_count;
        _prune.complete = true;
        return;
    }
    // With an accuracy of 2 m this is 1.98 m, just below the spacing add_point() keeps between
    // neighbouring points.
    const float threshold = _accuracy.get() * 0.99f;
    const uint32_t start_us = now_us();
    // i and j are kept between calls, so a search that runs out of time resumes at the next pair.
    while (now_us() - start_us < STEP_LIMIT_US) {
        _prune.j++;
        // Keeps neighbouring segments, which always touch, from being compared. For i = 9 the
        // segment 8-9 is tested against 0-1 up to 6-7; then i drops to 8 and j returns to 1.
        if (_prune.j + 1U >= _prune.i) {
            _prune.j = 1;
            _prune.i--;
        }
        // Segments below the completed count were compared with each other in an earlier search,
        // so the search can end there.
        if (_prune.i < 4 || _prune.i < _prune.path_points_completed) {
            _prune.path_points_completed = _prune.path_points_count;
            _prune.complete = true;
            return;
        }
        const uint16_t i = _prune.i;
        const uint16_t j = _prune.j;
        Vector3<float> midpoint;
        const float dist =
            segment_segment_dist(_path[i], _path[i - 1], _path[j - 1], _path[j], midpoint);
        if (dist < threshold) {
            // If segment 2-3 meets segment 8-9, the loop is points 3 to 8. A full table ends the
            // search with the loops found so far.
            if (!add_loop(j, uint16_t(i - 1), midpoint)) {
                _prune.path_points_completed = _prune.path_points_count;
                _prune.complete = true;
                return;
            }
            // j rises from the start of the path, so the first hit gives the longest loop for this
            // i. Setting j to i makes the next round move on to the next segment.
            _prune.j = i;
        }
    }
}

// Keeps the table free of overlapping loops by letting a new loop compete with those it overlaps.
// A new loop that loses still returns true, so the search goes on; false stops it.
bool HK_SmartRTL::add_loop(uint16_t start_index, uint16_t end_index, const Vector3<float> &midpoint)
{
    if (_prune.loops_count >= _prune.loops_max || start_index >= end_index) {
        return false;
    }
    // The measure is the sum of squared leg lengths around the loop, through the midpoint: legs of
    // 3 m and 4 m add 9 + 16 = 25. It serves only to rank loops against each other.
    float length_sq = (midpoint - _path[start_index]).length_squared() +
                      (midpoint - _path[end_index]).length_squared();
    for (uint16_t k = start_index; k < end_index; k++) {
        length_sq += (_path[k + 1] - _path[k]).length_squared();
    }
    float overlap_sq = 0.0f;
    for (uint16_t k = 0; k < _prune.loops_count; k++) {
        const LoopRecord &l = _prune.loops[k];
        // The ends are inclusive, so two loops sharing a single point overlap.
        if (l.start_index <= end_index && start_index <= l.end_index) {
            overlap_sq += l.length_squared;
        }
    }
    // The new loop has to match at least the sum of all the loops it would displace; a tie goes to
    // the new one.
    if (overlap_sq > length_sq) {
        return true;
    }
    uint16_t kept = 0;
    for (uint16_t k = 0; k < _prune.loops_count; k++) {
        const LoopRecord &l = _prune.loops[k];
        if (!(l.start_index <= end_index && start_index <= l.end_index)) {
            _prune.loops[kept++] = l;
        }
    }
    // There is room even if nothing was displaced, because a full table was refused at the top.
    _prune.loops[kept++] = {start_index, end_index, midpoint, length_sq};
    _prune.loops_count = kept;
    return true;
}

bool HK_SmartRTL::remove_points_by_loops(uint16_t num_points_to_remove)
{
    if (_prune.loops_count == 0) {
        return true;
    }
    // The table is untouched, so a later call can repeat the removal.
    if (!take_path()) {
        return false;
    }
    if (_reset_pending) {
        // The loops are the old path's.
        give_path();
        return false;
    }
    uint16_t removed = 0;
    // Loops are cut whole, so more points may go than were asked for.
    while (_prune.loops_count > 0 && removed < num_points_to_remove) {
        const LoopRecord loop = _prune.loops[--_prune.loops_count];
        const uint16_t count = _path_points_count;
        // Checked before any write: a loop that ends beyond the path would move the wrong points.
        if (loop.end_index >= count) {
            give_path();
            deactivate(ACTION_DEACTIVATED_PROGRAM_ERROR, "program error");
            return false;
        }
        // The midpoint takes the place of the loop's first point. Cutting 3 to 8 out of 12 points
        // drops 4 to 8, moves 9 to 11 down to 4 to 6 and leaves 7.
        _path[loop.start_index] = loop.halfway_point;
        const uint16_t gone = uint16_t(loop.end_index - loop.start_index);
        for (uint16_t k = uint16_t(loop.start_index + 1); k <= loop.end_index; k++) {
            log_action(ACTION_PRUNE, _path[k]);
        }
        for (uint16_t k = uint16_t(loop.end_index + 1); k < count; k++) {
            _path[k - gone] = _path[k];
        }
        _path_points_count = uint16_t(count - gone);
        removed = uint16_t(removed + gone);
        for (uint16_t k = 0; k < _prune.loops_count; k++) {
            LoopRecord &l = _prune.loops[k];
            // Loops further along shift with their points: after that cut, a loop from 10 to 11
            // becomes 5 to 6. Loops before the cut keep their indices, and since none overlap, no
            // other case arises.
            if (l.start_index >= loop.end_index) {
                l.start_index = uint16_t(l.start_index - gone);
            }
            if (l.end_index >= loop.end_index) {
                l.end_index = uint16_t(l.end_index - gone);
            }
        }
    }
    const uint16_t count = _path_points_count;
    give_path();
    // The bookkeeping follows the shorter path.
    _simplify.path_points_count = count;
    // Giving simplification and pruning the same counts keeps routine_cleanup() from starting
    // another loop search until the path changes.
    _simplify.path_points_completed = count;
    _prune.path_points_count = count;
    _prune.path_points_completed = count;
    return true;
}

// Closest points of two segments by their line parameters, each clamped to
// its segment (the standard construction: minimise |P(s) - Q(t)|²).
float HK_SmartRTL::segment_segment_dist(const Vector3<float> &p1, const Vector3<float> &p2,
                                        const Vector3<float> &p3, const Vector3<float> &p4,
                                        Vector3<float> &midpoint)
{
    const Vector3<float> line1 = p2 - p1;
    const Vector3<float> line2 = p4 - p3;
    const Vector3<float> line_start_diff = p1 - p3;
    const float a = line1 * line1;
    const float b = line1 * line2;
    const float c = line2 * line2;
    const float d = line1 * line_start_diff;
    const float e = line2 * line_start_diff;
    // Zero for parallel lines, and also when either segment has no length. midpoint is then left
    // unset, so callers must check the distance before using it.
    const float denom = a * c - b * b;
    if (fabsf(denom) < SMALL) {
        return INFINITY;
    }
    // s and t are kept as fractions, so they can be clamped to 0..1 by comparison before any
    // division. For (0,0)-(4,0) and (1,-1)-(1,1), s is 16/64 = 0.25 and t is 32/64 = 0.5, which
    // puts both closest points at (1,0).
    float s_num = b * e - c * d;
    float s_den = denom;
    float t_num = a * e - b * d;
    float t_den = denom;
    if (s_num < 0.0f) {
        // Once s is fixed at an end of the first segment, the best t changes, so it is worked out
        // again over c. The same happens at the other end.
        s_num = 0.0f;
        t_num = e;
        t_den = c;
    } else if (s_num > s_den) {
        s_num = s_den;
        t_num = e + b;
        t_den = c;
    }
    if (t_num < 0.0f) {
        // With t fixed at the start of the second segment, s becomes the projection of that point
        // onto the first, -d / a, clamped in turn. Setting the numerator equal to the denominator
        // stands for 1.
        t_num = 0.0f;
        if (-d < 0.0f) {
            s_num = 0.0f;
        } else if (-d > a) {
            s_num = s_den;
        } else {
            s_num = -d;
            s_den = a;
        }
    } else if (t_num > t_den) {
        t_num = t_den;
        if ((-d + b) < 0.0f) {
            s_num = 0.0f;
        } else if ((-d + b) > a) {
            s_num = s_den;
        } else {
            // The same projection for the far end of the second segment, which adds b.
            s_num = -d + b;
            s_den = a;
        }
    }
    // A numerator close to zero counts as exactly 0, which also avoids dividing by a tiny
    // denominator in that case.
    const float s = fabsf(s_num) < SMALL ? 0.0f : s_num / s_den;
    const float t = fabsf(t_num) < SMALL ? 0.0f : t_num / t_den;
    const Vector3<float> closest1 = p1 + line1 * s;
    const Vector3<float> closest2 = p3 + line2 * t;
    midpoint = (closest1 + closest2) * 0.5f;
    return (closest1 - closest2).length();
}

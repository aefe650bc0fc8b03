// The path planner's neighbours over the vehicle's AHRS, fence, logger,
// links and board.
#include "vehicle/TrakonOAServices.hpp"

#include "hal/HK_HAL.hpp"
#include "vehicle/Trakon.hpp"

// The view adds no locking to these reads. A caller that needs the tables to hold still takes the
// lock from semaphore() around them.
uint32_t TrakonOAFenceView::load_time_ms() const
{
    return _loader.load_time_ms();
}

uint8_t TrakonOAFenceView::num_inclusion_polygons() const
{
    return _loader.num_inclusion_polygons();
}

uint8_t TrakonOAFenceView::num_exclusion_polygons() const
{
    return _loader.num_exclusion_polygons();
}

uint8_t TrakonOAFenceView::num_inclusion_circles() const
{
    return _loader.num_inclusion_circles();
}

uint8_t TrakonOAFenceView::num_exclusion_circles() const
{
    return _loader.num_exclusion_circles();
}

// The pointer is handed on from the loader without a copy, with the number of points in count, so
// it is no use once the loader replaces its tables.
const Vector2<float> *TrakonOAFenceView::get_inclusion_polygon(uint8_t i, uint8_t &count) const
{
    return _loader.get_inclusion_polygon(i, count);
}

const Vector2<float> *TrakonOAFenceView::get_exclusion_polygon(uint8_t i, uint8_t &count) const
{
    return _loader.get_exclusion_polygon(i, count);
}

bool TrakonOAFenceView::get_inclusion_circle(uint8_t i, Vector2<float> &centre_cm,
                                             float &radius_m) const
{
    return _loader.get_inclusion_circle(i, centre_cm, radius_m);
}

bool TrakonOAFenceView::get_exclusion_circle(uint8_t i, Vector2<float> &centre_cm,
                                             float &radius_m) const
{
    return _loader.get_exclusion_circle(i, centre_cm, radius_m);
}

uint32_t TrakonOAServices::now_ms() const
{
    return HK_HAL::millis();
}

uint64_t TrakonOAServices::now_us() const
{
    return HK_HAL::micros64();
}

void TrakonOAServices::delay_ms(uint16_t ms)
{
    // Holds up the calling thread for the whole time, so it suits the planner's own thread and not
    // the main loop.
    hal.scheduler->delay(ms);
}

void TrakonOAServices::send_text(uint8_t severity, const char *text)
{
    _v.send_text(severity, text);
}

void TrakonOAServices::write_log(const void *record, uint16_t size)
{
    (void)_v.logger.WriteBlock(record, size);
}

HK_HAL::Semaphore *TrakonOAServices::new_semaphore()
{
    // The result may be null when there is no HAL utility object, so the caller must check it.
    return hal.util != nullptr ? hal.util->new_semaphore() : nullptr;
}

bool TrakonOAServices::start_thread(Functor<void> proc)
{
    // False means that no thread was started, either for want of a scheduler or because creation
    // failed.
    return hal.scheduler != nullptr &&
           hal.scheduler->thread_create(proc, "avoidance", THREAD_STACK_BYTES,
                                        HK_HAL::Scheduler::PRIORITY_IO, THREAD_PRIORITY_OFFSET);
}

// Gathers all vehicle state for one request in a single pass, so the planner can work from the
// copy in ctx and need not read the AHRS or the fence settings from its own thread.
void TrakonOAServices::get_context(HK_OAContext &ctx, Vector2<float> &ground_velocity_m_s)
{
    // The two flags tell whether the location beside them was obtained; a reader must test the
    // flag before using ekf_origin or home.
    ctx.have_origin = _v.ahrs_get_origin(ctx.ekf_origin);
    ctx.have_home = _v.ahrs_get_home(ctx.home);
    ctx.yaw_rad = _v.ahrs_yaw_rad();
    ground_velocity_m_s = _v.ahrs.groundspeed_vector();
    // The fence types come as the enabled set, while radius and margin are filled in whether or
    // not the circular fence is enabled.
    ctx.fence_types = _v.fence.get_enabled_fences();
    ctx.fence_radius_m = _v.fence.circle_radius_m.get();
    ctx.fence_margin_m = _v.fence.margin_m.get();
}

#pragma once
// TrakonOAServices: the path planner's neighbours on the vehicle: the
// clock, texts and log, the board's threads and locks, the AHRS's origin,
// home, yaw and ground velocity (read on the main thread into each
// request), the fence settings, and the loaded fences with the fence
// loader's semaphore (TrakonOAFenceView).
//
// Owned by the vehicle (borrowed reference, the vehicle outlives it).

#include "vehicle/pathplanner/HK_OAServices.hpp"

class Trakon;
class QV_PolyFence_loader;

// The fence loader's tables seen through HK_OAFenceView.
class TrakonOAFenceView : public HK_OAFenceView {
public:
    // loader, sem: borrowed, outlive the view.
    TrakonOAFenceView(const QV_PolyFence_loader &loader, HK_HAL::Semaphore &sem)
        : _loader(loader), _sem(sem)
    {
    }
    HK_HAL::Semaphore *semaphore() override { return &_sem; }
    uint32_t load_time_ms() const override;
    uint8_t num_inclusion_polygons() const override;
    uint8_t num_exclusion_polygons() const override;
    uint8_t num_inclusion_circles() const override;
    uint8_t num_exclusion_circles() const override;
    const Vector2<float> *get_inclusion_polygon(uint8_t i, uint8_t &count) const override;
    const Vector2<float> *get_exclusion_polygon(uint8_t i, uint8_t &count) const override;
    bool get_inclusion_circle(uint8_t i, Vector2<float> &centre_cm, float &radius_m) const override;
    bool get_exclusion_circle(uint8_t i, Vector2<float> &centre_cm, float &radius_m) const override;

private:
    const QV_PolyFence_loader &_loader;
    HK_HAL::Semaphore &_sem;
};

class TrakonOAServices : public HK_OAServices {
public:
    TrakonOAServices(Trakon &vehicle, HK_OAFenceView &fence) : _v(vehicle), _fence(fence) {}

    uint32_t now_ms() const override;
    uint64_t now_us() const override;
    void delay_ms(uint16_t ms) override;
    void send_text(uint8_t severity, const char *text) override;
    void write_log(const void *record, uint16_t size) override;
    HK_HAL::Semaphore *new_semaphore() override;
    bool start_thread(Functor<void> proc) override;
    void get_context(HK_OAContext &ctx, Vector2<float> &ground_velocity_m_s) override;
    HK_OAFenceView &fence() override { return _fence; }

    // Thread of the planner: 8192-byte stack at the I/O priority minus one.
    static constexpr uint32_t THREAD_STACK_BYTES = 8192;
    static constexpr int8_t THREAD_PRIORITY_OFFSET = -1;

private:
    Trakon &_v;
    HK_OAFenceView &_fence;
};

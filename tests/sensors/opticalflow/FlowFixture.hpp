#pragma once
// The optical-flow front end on a fake clock: the FLOW group lives in the
// test HAL's RAM store, status texts are recorded, and the estimator is a
// double that records each push and serves the body rates and fused
// samples the test sets.

#include "hal/Empty/Empty_UARTDriver.hpp"
#include "hal/HAL.hpp"
#include "hal/StatusTextSink.hpp"
#include "sensors/opticalflow/HK_OpticalFlow.hpp"
#include "sensors/opticalflow/OpticalFlow_backend.hpp"
#include "tests/core/mainloop/ParamStore.hpp"
#include "tests/hal/HalFakes.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace flow_test {

inline std::vector<std::string> &texts()
{
    static std::vector<std::string> t;
    return t;
}
inline void record_text(uint8_t, const char *text)
{
    texts().push_back(text);
}
inline int count_text(const std::string &text)
{
    int n = 0;
    for (const std::string &t : texts()) {
        n += t == text ? 1 : 0;
    }
    return n;
}

struct Push {
    uint8_t quality;
    Vector2<float> flow, body;
    uint32_t time_ms;
    Vector3<float> pos;
    float height;
};

class RecordingEstimator : public HK_OpticalFlowNeighbours {
public:
    Vector3<float> gyro;
    std::vector<Push> pushes;
    bool have_sample = false;
    uint32_t sample_ms = 0;
    Vector2<float> sample_flow, sample_body, sample_los;

    Vector3<float> gyro_estimate() const override { return gyro; }
    void write_flow(uint8_t quality, const Vector2<float> &flow, const Vector2<float> &body,
                    uint32_t time_ms, const Vector3<float> &pos, float height) override
    {
        pushes.push_back({quality, flow, body, time_ms, pos, height});
    }
    bool fused_flow_sample(uint32_t &time_ms, Vector2<float> &flow, Vector2<float> &body,
                           Vector2<float> &los) const override
    {
        time_ms = sample_ms;
        flow = sample_flow;
        body = sample_body;
        los = sample_los;
        return have_sample;
    }
};

// A port whose received bytes the test queues.
class QueueUART : public Empty::UARTDriver {
public:
    std::deque<uint8_t> rx;
    void push(const std::vector<uint8_t> &b)
    {
        for (uint8_t c : b) {
            rx.push_back(c);
        }
    }

protected:
    uint32_t _available() override { return uint32_t(rx.size()); }
    ssize_t _read(uint8_t *buf, uint16_t n) override
    {
        uint16_t k = 0;
        while (k < n && !rx.empty()) {
            buf[k++] = rx.front();
            rx.pop_front();
        }
        return k;
    }
};

class FlowFixture : public ::testing::Test {
protected:
    std::unique_ptr<HK_OpticalFlow> flow;
    std::unique_ptr<mainloop_test::ParamStore> store;
    RecordingEstimator ekf;

    void SetUp() override
    {
        hal_test::reset();
        hal_test::set_time_us(1000000);
        texts().clear();
        HK_HAL::StatusTextSink::set(record_text);
        flow.reset(new HK_OpticalFlow());
        flow->set_neighbours(&ekf);
        store.reset(new mainloop_test::ParamStore());
        store->add_group("FLOW", flow.get(), HK_OpticalFlow::var_info, 251);
        store->start();
    }
    void TearDown() override
    {
        HK_HAL::StatusTextSink::set(nullptr);
        store.reset();
        flow.reset();
    }
    // Advances the clock by us, then runs the front end's cycle once.
    void cycle(uint64_t us = 5000)
    {
        hal_test::set_time_us(hal_test::now_us() + us);
        flow->update();
    }
};

} // namespace flow_test

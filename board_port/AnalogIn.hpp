// ChibiOS::AnalogIn: the board's analog inputs (HK_HAL::AnalogIn). ADC1
// converts channels 10, 11, 12 and 15 (PC0, PC1, PC2, PC5) in circular DMA
// mode, 8 samples of each per buffer, 480 cycles per sample; each filled
// buffer is added to per-channel sums in the DMA interrupt, and every 10 ms
// the timer thread (_timer_tick) hands each source on a channel's pin the
// average of what was summed.
//
// The board measures neither its own supply nor the servo rail: those read
// 0, as do the power status flags.
//
// init() once at start-up; channel() at start-up; _timer_tick() from the
// 1 kHz timer thread.
#pragma once

#include "board_port/AnalogSource.hpp"
#include "board_port/PortServices.hpp"
#include "hal/AnalogIn.hpp"
#include "platform/stm32/Adc.hpp"

namespace ChibiOS {

class AnalogIn : public HK_HAL::AnalogIn {
public:
    static constexpr uint8_t NUM_CHANNELS = 4;
    static constexpr uint8_t SAMPLES_PER_CHANNEL = 8;
    static constexpr uint8_t MAX_SOURCES = 16;
    static constexpr uint32_t UPDATE_INTERVAL_US = 10000;

    // services borrowed; outlives the driver.
    explicit AnalogIn(PortServices &services) : _services(services) {}
    // Frees the sources. The DMA buffer belongs to the kernel heap and the
    // conversions run for the rest of the run: on the board the driver is
    // never destroyed.
    ~AnalogIn();

    // Allocates the DMA buffer and sums (failure stops the system with
    // "Failed to allocate ADC DMA buffer") and starts the conversions.
    void init() override;
    // A new source for pin n in one of 16 slots; none when all are used
    // ("Out of analog channels").
    HK_HAL::AnalogSource *channel(int16_t n) override;
    float board_voltage() override { return 0.0f; }
    float servorail_voltage() override { return 0.0f; }
    uint16_t power_status_flags() override { return 0; }
    uint16_t accumulated_power_status_flags() const override { return 0; }

    // Every call: when 10 ms have passed, averages and distributes.
    void _timer_tick();

    static constexpr uint8_t PIN_FOR_CHANNEL[NUM_CHANNELS] = {10, 11, 12, 15};

private:
    static void adc_callback(stm32::ADCDriver *adcp);

    PortServices &_services;
    stm32::adcsample_t *_samples = nullptr;
    uint32_t *_sums = nullptr;
    uint32_t _sample_count = 0;
    uint64_t _last_update_us = 0;
    AnalogSource *_sources[MAX_SOURCES] = {};
    stm32::ADCConversionGroup _group{};
};

} // namespace ChibiOS

#pragma once
// HK_VideoTX: the video transmitter's settings: power, band, channel,
// frequency and pit mode. RC receivers that carry transmitter settings
// (configure_vtx), the power switch (RC function 94, change_power) and the
// ground station (VTX_ parameters) change them; the armed state moves pit
// mode when VTX_OPTIONS asks for it. No transmitter is driven from here:
// this system has no control protocol for one.
//
// One instance (HK::vtx(); a second stops the system with "Too many
// VTXs"). Context: main thread.
#include <cstdint>

#include "core/param/HK_Param.hpp"
#include "core/param/HK_ParamT.hpp"

class HK_VideoTX {
public:
    // VTX_ parameters; element indices in table order.
    struct Params {
        HK_Int8 enabled;       // ENABLE: 0
        HK_Int16 power_mw;     // POWER: mW, 0
        HK_Int8 channel;       // CHANNEL: 0
        HK_Int8 band;          // BAND: 0
        HK_Int16 freq_mhz;     // FREQ: MHz, 0
        HK_Int16 options;      // OPTIONS: bit 0 pit mode, 1 pit until armed, 2 pit while disarmed
        HK_Int16 max_power_mw; // MAX_POWER: highest power the switch offers, mW, 800
        static constexpr uint8_t NUM_PARAMS = 7;
        static const HK_Param::GroupInfo var_info[NUM_PARAMS + 1];
    };

    // VTX_OPTIONS bits.
    static constexpr uint16_t OPT_PITMODE = 1U << 0;
    static constexpr uint16_t OPT_PITMODE_UNTIL_ARM = 1U << 1;
    static constexpr uint16_t OPT_PITMODE_WHEN_DISARMED = 1U << 2;

    struct PowerLevel {
        uint8_t level;
        uint16_t mw;
        uint8_t dbm;
        uint8_t dac;
        bool available;
    };
    static constexpr uint8_t NUM_POWER_LEVELS = 10;
    static const PowerLevel power_levels[NUM_POWER_LEVELS];

    HK_VideoTX();
    ~HK_VideoTX();
    HK_VideoTX(const HK_VideoTX &) = delete;
    HK_VideoTX &operator=(const HK_VideoTX &) = delete;
    static HK_VideoTX *get_singleton() { return _singleton; }

    Params &params() { return _params; }

    // Start-up, once, after the parameters load: a VTX_POWER between two
    // levels becomes (and is saved as) the level below it; one above every
    // level becomes 1000 mW, a negative one 0 mW, both saved.
    void init();
    // 2 Hz: pit mode by VTX_OPTIONS and the armed state (not saved), and a
    // VTX_POWER with no available level goes back to the current level's.
    void update(bool armed);
    // A six-position switch, position 0..5 (VTX_ENABLE only): 0 mW sets
    // pit mode (only while disarmed), any other level clears it and
    // becomes VTX_POWER; both saved when they change. Nothing when no
    // available level is at or below VTX_MAX_POWER.
    void change_power(int8_t position, bool armed);
    // Saves VTX_POWER when it changed.
    void set_configured_power_mw(uint16_t mw);
    // The receivers' settings (band, channel, power mW, pit mode), each
    // saved when changed; negative values leave a setting alone.
    void set_band(int8_t band);
    void set_channel(int8_t channel);
    void set_pitmode(bool on);
    // The level whose mW equals VTX_POWER, else 0.
    uint8_t find_current_power() const;
    uint8_t current_power_index() const { return _current_power; }
    bool pitmode() const { return (_params.options.get() & OPT_PITMODE) != 0; }

private:
    static HK_VideoTX *_singleton;
    Params _params;
    uint8_t _current_power = 0;
    bool _initialised = false;
};

namespace HK {
HK_VideoTX *vtx();
}

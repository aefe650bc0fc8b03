#pragma once
// ChibiOS::BoardSettings: the board parameters ("BRD_") that the board's
// own drivers read: the outputs' safety mask and safety-button rule, the SD
// card's bus slowdown and the alternative pin configuration. They are the
// board configuration's (HK_BoardConfig), which sits above the board port
// and installs itself here when it is built; until then, and in programs
// without one, the drivers use their defaults.
//
// Calls come from the threads the drivers run on (timer thread, io thread,
// start-up); implementations only read their parameters.

#include <cstdint>

namespace ChibiOS {

class BoardSettings {
public:
    // BRD_SAFETY_MASK: outputs allowed to move while safety is on.
    virtual uint32_t safety_mask() const = 0;
    // Whether a press held for press_count 100 ms samples may toggle safety.
    virtual bool safety_button_handle_pressed(uint8_t press_count) = 0;
    // BRD_SD_SLOWDOWN as the card uses it.
    virtual uint8_t sd_slowdown() const = 0;
    // BRD_ALT_CONFIG: the alternative pin configuration (0 none).
    virtual uint8_t alt_config() const = 0;

    // Installs the settings (borrowed; null removes them). Start-up.
    static void install(BoardSettings *settings) { _installed = settings; }
    // The installed settings, or null.
    static BoardSettings *installed() { return _installed; }

protected:
    ~BoardSettings() = default;

private:
    static BoardSettings *_installed;
};

} // namespace ChibiOS

#pragma once
// ChibiOS::CANLogSink: where the board sends the CAN interface's debug
// lines and where it reads the "@SYS/can_log.txt" file from. The CAN text
// log belongs to the CAN manager, which sits above the board: it installs
// itself here at start-up, before it starts the interface, so the
// interface's first lines are kept. Until then (and after set(nullptr))
// lines go nowhere and the file is missing.
//
// The installed object is borrowed and must outlive its use. Both calls
// come from thread context (start-up, a CAN driver's thread, the file
// system's reader) and never block for long.

class ExpandingString;

namespace ChibiOS {

class CANLogSink {
public:
    // One line of the CAN interface (not newline-terminated).
    virtual void interface_line(const char *text) = 0;
    // Appends the whole text log to out; false when there is none.
    virtual bool retrieve(ExpandingString &out) = 0;

    // Installs the sink (null removes it). Start-up, main thread.
    static void set(CANLogSink *sink) { _sink = sink; }
    static CANLogSink *get() { return _sink; }

protected:
    ~CANLogSink() = default;

private:
    static CANLogSink *_sink;
};

} // namespace ChibiOS

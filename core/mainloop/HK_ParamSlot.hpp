#pragma once
// HK_ParamSlot: one parameter value held outside the parameter system, with
// the operations its users call: read, set in memory, force value and
// default, save, and "configured" (found in storage or saved). The
// main-loop services now hold HK_Param variables; the board configuration
// still uses these slots until it is bound the same way.
//
// A slot keeps its stored copy itself, which is what the tests read to tell
// a saved value from one changed in memory only.
//
// Context: main thread. Not locked.

#include <cstdint>

// Type of a declared parameter, as the parameter store names it.
enum class HK_ParamType : uint8_t {
    INT8,
    INT16,
    INT32,
    FLOAT,
    GROUP, // a nested table
};

// One row of a service's constant parameter table.
struct HK_ParamDecl {
    const char *name;     // full suffix after the group prefix, e.g. "_BOOTCNT"
    uint8_t index;        // stable storage index within the group
    HK_ParamType type;
    float default_value;  // 0 for groups
};

template <typename T> class HK_ParamSlot
{
public:
    constexpr explicit HK_ParamSlot(T default_value) : _value(default_value), _default(default_value) {}

    T get() const { return _value; }
    operator T() const { return _value; }
    T default_value() const { return _default; }

    // Changes the value in memory only; lost at reboot.
    void set(T v) { _value = v; }
    // Changes value and default together, not saved: the setting is forced
    // for this run whatever storage held.
    void set_and_default(T v)
    {
        _value = v;
        _default = v;
    }
    // Changes the value in memory and announces it to ground stations (the
    // announcement belongs to the parameter store); not saved.
    void set_and_notify(T v) { _value = v; }
    // Changes the value and saves it, even when storage already holds it.
    void set_and_save(T v)
    {
        _value = v;
        _stored = v;
        _has_stored = true;
        _save_count++;
    }
    // Saves only when the value differs from the one in memory.
    void set_and_save_ifchanged(T v)
    {
        if (v != _value) {
            set_and_save(v);
        }
    }
    // Puts a value found in storage at start-up.
    void load(T stored)
    {
        _value = stored;
        _stored = stored;
        _has_stored = true;
    }
    // True when storage holds a value for this slot (loaded or saved).
    bool configured() const { return _has_stored; }
    // The value storage holds (the default when none).
    T stored() const { return _has_stored ? _stored : _default; }
    // Number of saves since construction.
    uint32_t save_count() const { return _save_count; }

private:
    T _value;
    T _default;
    T _stored{};
    bool _has_stored = false;
    uint32_t _save_count = 0;
};

typedef HK_ParamSlot<int8_t> HK_ParamInt8;
typedef HK_ParamSlot<int16_t> HK_ParamInt16;
typedef HK_ParamSlot<int32_t> HK_ParamInt32;
typedef HK_ParamSlot<float> HK_ParamFloat;

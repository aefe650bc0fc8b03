// HK_ParamT: a scalar parameter variable (int8, int16, int32 or float).
// It is the bare value and nothing else, so its address is the value's
// address and the tables can describe it by offset; everything it knows
// about itself (name, key, default) comes from its table entry through the
// HK_Param base.
//
// Main thread for changes; other threads may read the value without a lock.
#pragma once

#include "core/param/HK_Param.hpp"

#include <cfloat>
#include <cmath>

template <typename T, hk_var_type PT> class HK_ParamT : public HK_Param {
public:
    static constexpr hk_var_type vtype = PT;

    constexpr HK_ParamT() = default;

    const T &get() const { return _value; }
    operator const T &() const { return _value; }
    // Changes the value in memory only.
    void set(const T &v) { _value = v; }

    // Stores v and queues a save. Re-saving the value it already holds is
    // forced, so the record is written even when it equals the default.
    void set_and_save(const T &v)
    {
        const bool force = same(v);
        _value = v;
        save(force);
    }
    // Stores v and queues a forced save when v differs; otherwise nothing.
    void set_and_save_ifchanged(const T &v)
    {
        if (same(v)) {
            return;
        }
        _value = v;
        save(true);
    }
    // Stores v and announces it when it differs.
    void set_and_notify(const T &v)
    {
        if (same(v)) {
            return;
        }
        _value = v;
        notify();
    }
    // Records v as the run-time default; the value becomes v unless the
    // parameter is stored or overridden.
    void set_default(const T &v)
    {
        add_default(this, float(v));
        if (!configured()) {
            _value = v;
        }
    }
    // Records v as the run-time default and makes it the value.
    void set_and_default(const T &v)
    {
        add_default(this, float(v));
        _value = v;
    }
    // Int8 enable parameters: a change refreshes the parameter count.
    void set_enable(const T &v)
    {
        static_assert(PT == HK_PARAM_INT8, "enable parameters are int8");
        if (v != _value) {
            invalidate_count();
        }
        _value = v;
    }
    float cast_to_float() const { return float(_value); }

    HK_ParamT &operator=(const T &v)
    {
        _value = v;
        return *this;
    }

private:
    bool same(const T &v) const
    {
        if constexpr (PT == HK_PARAM_FLOAT) {
            return std::fabs(v - _value) < FLT_EPSILON;
        } else {
            return v == _value;
        }
    }

    T _value{};
};

typedef HK_ParamT<int8_t, HK_PARAM_INT8> HK_Int8;
typedef HK_ParamT<int16_t, HK_PARAM_INT16> HK_Int16;
typedef HK_ParamT<int32_t, HK_PARAM_INT32> HK_Int32;
typedef HK_ParamT<float, HK_PARAM_FLOAT> HK_Float;

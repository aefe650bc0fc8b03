// HK_ParamV: a vector parameter variable (three floats X, Y, Z, stored as
// one 12-byte record). Its elements enumerate and announce as the floats
// NAME_X, NAME_Y and NAME_Z; the address of an element is the address of
// that element's value.
//
// Main thread for changes; other threads may read without a lock.
#pragma once

#include "core/param/HK_Param.hpp"

template <typename T, hk_var_type PT> class HK_ParamV : public HK_Param {
public:
    static constexpr hk_var_type vtype = PT;

    constexpr HK_ParamV() = default;

    const T &get() const { return _value; }
    operator const T &() const { return _value; }
    void set(const T &v) { _value = v; }

    // Stores v and queues a save (forced when unchanged).
    void set_and_save(const T &v)
    {
        const bool force = v == _value;
        _value = v;
        save(force);
    }
    void set_and_save_ifchanged(const T &v)
    {
        if (v == _value) {
            return;
        }
        _value = v;
        save(true);
    }
    void set_and_notify(const T &v)
    {
        if (v == _value) {
            return;
        }
        _value = v;
        notify();
    }
    // The vector's default applies to all three elements when it is not
    // stored.
    void set_default(const T &v)
    {
        if (!configured()) {
            _value = v;
        }
    }
    void set_and_default(const T &v) { _value = v; }

    HK_ParamV &operator=(const T &v)
    {
        _value = v;
        return *this;
    }

private:
    T _value{};
};

typedef HK_ParamV<Vector3<float>, HK_PARAM_VECTOR3F> HK_Vector3f;

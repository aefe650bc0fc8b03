#pragma once
// Functor: a callback made of an object pointer and a member-function
// trampoline. Scheduler tasks, timer and I/O callbacks, bus callbacks and
// device observers are all Functors, so a caller can store "call this
// method on that object" in two words without a heap allocation or a
// virtual interface per callback kind.
//
// A default-constructed Functor is empty: it compares false, and calling
// it returns a value-initialised result without doing anything. The object
// is borrowed: it must outlive every call of the Functor.

#include <cstddef>
#include <type_traits>

template <class RetType, class... Args> class Functor {
public:
    constexpr Functor() = default;

    // Builds a Functor that calls (obj->*method)(args...).
    template <class T, RetType (T::*method)(Args...)> static constexpr Functor bind(T *obj)
    {
        return Functor(obj, &Functor::method_wrapper<T, method>);
    }

    // Builds a Functor that calls a free (or static) function; the object
    // pointer is unused.
    template <RetType (*function)(Args...)> static constexpr Functor bind_function()
    {
        return Functor(nullptr, &Functor::function_wrapper<function>);
    }

    // Calls the bound method; an empty Functor returns RetType().
    RetType operator()(Args... args) const
    {
        if (_method == nullptr) {
            return RetType();
        }
        return _method(_obj, args...);
    }

    explicit constexpr operator bool() const { return _method != nullptr; }

    bool operator==(const Functor &rhs) const { return _obj == rhs._obj && _method == rhs._method; }
    bool operator!=(const Functor &rhs) const { return !(*this == rhs); }

private:
    using method_t = RetType (*)(void *obj, Args...);

    constexpr Functor(void *obj, method_t method) : _obj(obj), _method(method) {}

    template <class T, RetType (T::*method)(Args...)>
    static RetType method_wrapper(void *obj, Args... args)
    {
        T *t = static_cast<T *>(obj);
        return (t->*method)(args...);
    }

    template <RetType (*function)(Args...)> static RetType function_wrapper(void *, Args... args)
    {
        return function(args...);
    }

    void *_obj = nullptr;
    method_t _method = nullptr;
};

// Binds a member function of an object as a Functor with the given
// signature, e.g. FUNCTOR_BIND_MEMBER(&Baro::timer, void) from inside Baro.
#define FUNCTOR_BIND(obj, func, rettype, ...)                                                      \
    Functor<rettype, ##__VA_ARGS__>::bind<std::remove_reference<decltype(*obj)>::type, func>(obj)
#define FUNCTOR_BIND_MEMBER(func, rettype, ...) FUNCTOR_BIND(this, func, rettype, ##__VA_ARGS__)
#define FUNCTOR_TYPEDEF(name, rettype, ...) typedef Functor<rettype, ##__VA_ARGS__> name

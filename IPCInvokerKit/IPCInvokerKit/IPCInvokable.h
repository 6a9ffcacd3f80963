#pragma once
// An object (or a class) that peers may call: it offers typed handlers under selector names, as
// written, colons included ("unmount:withFlag:"). Offering is not enough: a server runs a handler
// only once its selector is whitelisted there (IPCInvoker::registerSelector).
//
// Handlers take their parameters from the message's argument array in order:
//   bool                 T/F (an integer counts as true when not 0)
//   integer types        I (a value out of the type's range is the wrong kind)
//   float, double        D or I
//   std::string          S; null gives ""
//   std::optional<std::string>  S; null gives nullopt
//   IPCArray             A; null gives an empty array
//   IPCValue             anything
// A parameter the array leaves out, or a null element, is zero / false / empty; elements past the
// handler's parameters are ignored; an element of the wrong kind runs nothing.
// Results: integers and bool travel as I, float and double as D, void as N, std::string as S,
// IPCValue as it is.
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include "IPCValue.h"

namespace ipcdetail {

template <typename T, typename = void>
struct Argument;

template <>
struct Argument<bool> {
    static bool From(const IPCValue* v, bool& out)
    {
        out = false;
        if (!v || v->isNull())
            return true;
        if (v->isBool())
            out = v->asBool();
        else if (v->isInt())
            out = v->asInt() != 0;
        else
            return false;
        return true;
    }
};

template <typename T>
struct Argument<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
    static bool From(const IPCValue* v, T& out)
    {
        out = 0;
        if (!v || v->isNull())
            return true;
        if (!v->isInt())
            return false;
        const int64_t n = v->asInt();
        if constexpr (std::is_signed_v<T>) {
            if (n < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
                n > static_cast<int64_t>(std::numeric_limits<T>::max()))
                return false;
        } else {
            if (n < 0 || static_cast<uint64_t>(n) > static_cast<uint64_t>(std::numeric_limits<T>::max()))
                return false;
        }
        out = static_cast<T>(n);
        return true;
    }
};

template <typename T>
struct Argument<T, std::enable_if_t<std::is_floating_point_v<T>>> {
    static bool From(const IPCValue* v, T& out)
    {
        out = 0;
        if (!v || v->isNull())
            return true;
        if (v->isDouble())
            out = static_cast<T>(v->asDouble());
        else if (v->isInt())
            out = static_cast<T>(v->asInt());
        else
            return false;
        return true;
    }
};

// A parameter of one kind that null (or a missing element) leaves empty.
template <typename T, typename Value, bool (IPCValue::*Is)() const, const Value& (IPCValue::*As)() const>
struct NullableArgument {
    static bool From(const IPCValue* v, T& out)
    {
        out = T();
        if (!v || v->isNull())
            return true;
        if (!(v->*Is)())
            return false;
        out = (v->*As)();
        return true;
    }
};

template <>
struct Argument<std::string> : NullableArgument<std::string, std::string, &IPCValue::isString, &IPCValue::asString> {};

template <>
struct Argument<std::optional<std::string>>
    : NullableArgument<std::optional<std::string>, std::string, &IPCValue::isString, &IPCValue::asString> {};

template <>
struct Argument<IPCArray> : NullableArgument<IPCArray, IPCArray, &IPCValue::isArray, &IPCValue::asArray> {};

template <>
struct Argument<IPCValue> {
    static bool From(const IPCValue* v, IPCValue& out)
    {
        out = v ? *v : IPCValue();
        return true;
    }
};

template <typename R>
IPCValue Box(R&& result)
{
    using T = std::decay_t<R>;
    if constexpr (std::is_same_v<T, bool>)
        return IPCValue(static_cast<long long>(result ? 1 : 0));
    else if constexpr (std::is_integral_v<T>)
        return IPCValue(static_cast<long long>(result));
    else if constexpr (std::is_floating_point_v<T>)
        return IPCValue(static_cast<double>(result));
    else
        return IPCValue(std::forward<R>(result));
}

template <typename R, typename... A, size_t... I>
std::optional<IPCValue> Call(const std::function<R(A...)>& f, const IPCArray& args, std::index_sequence<I...>)
{
    std::tuple<std::decay_t<A>...> values;
    const bool ok = (Argument<std::decay_t<A>>::From(I < args.size() ? &args[I] : nullptr, std::get<I>(values)) && ...);
    if (!ok)
        return std::nullopt;
    if constexpr (std::is_void_v<R>) {
        std::apply(f, std::move(values));
        return IPCValue();
    } else {
        return Box(std::apply(f, std::move(values)));
    }
}

}  // namespace ipcdetail

class IPCInvokable {
public:
    // Runs a handler with the message's arguments; nullopt when an argument was of the wrong kind
    // (then nothing ran).
    using Handler = std::function<std::optional<IPCValue>(const IPCArray& arguments)>;

    explicit IPCInvokable(std::string className) : m_className(std::move(className)) {}
    virtual ~IPCInvokable() = default;
    IPCInvokable(const IPCInvokable&) = delete;
    IPCInvokable& operator=(const IPCInvokable&) = delete;

    // The class name a message must carry to reach this object.
    const std::string& className() const { return m_className; }

    // Offers `handler` (a lambda or function with parameters and result as above) under
    // `selector`. Offer everything before the object is registered on a server.
    template <typename F>
    void offer(const std::string& selector, F handler)
    {
        offerFunction(selector, std::function(std::move(handler)));
    }

    bool responds(const std::string& selector) const { return m_handlers.count(selector) != 0; }

    // Runs the handler of `selector`; nullopt when there is none or an argument is of the wrong kind.
    std::optional<IPCValue> invoke(const std::string& selector, const IPCArray& arguments) const
    {
        auto it = m_handlers.find(selector);
        if (it == m_handlers.end())
            return std::nullopt;
        return it->second(arguments);
    }

private:
    template <typename R, typename... A>
    void offerFunction(const std::string& selector, std::function<R(A...)> f)
    {
        m_handlers[selector] = [f = std::move(f)](const IPCArray& args) {
            return ipcdetail::Call<R, A...>(f, args, std::index_sequence_for<A...>{});
        };
    }

    std::string m_className;
    std::map<std::string, Handler> m_handlers;
};

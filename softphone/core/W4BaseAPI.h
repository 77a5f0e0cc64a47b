#pragma once

#include <functional>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <type_traits>
#include <unordered_map>

#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>

#include "W4Result.h"
#include "W4Variant.h"

namespace W4 {

// Turns an entity into the object reference an event carries: the entity's
// client object api() (of type T), as a BaseAPIPtr so that a Variant holds it
// as an object reference.
template <typename T>
struct Args {
    template <typename Entity>
    static BaseAPIPtr convert(const Entity& entity) {
        return T(entity->api());
    }
};

// A request's argument that a method cannot take: its text names the method,
// the argument and what the method takes, e.g. "mute: the argument \"args\"
// must be true or false, not a text or number".
class ArgumentError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

namespace Detail {

// What a parameter of type P takes, in the words of an ArgumentError.
inline const char* expectedArgument(type_spec<bool>) { return "true or false"; }
inline const char* expectedArgument(type_spec<unsigned int>) { return "a whole number from 0 to 4294967295"; }
inline const char* expectedArgument(type_spec<std::string>) { return "a text"; }
inline const char* expectedArgument(type_spec<VariantMap>) { return "an object"; }

// Raises the ArgumentError of method for an argument that did not convert
// into what expected names. When the method takes true or false or a number,
// a short text of a number's form is quoted and any other text is called a
// text; nothing else the client sent is ever quoted (it may be a password).
[[noreturn]] void refuseArgument(const std::string& method, const Variant& argument, const char* expected,
                                 bool quoteText);

// A request argument as a method parameter of type P. Every conversion
// failure of an argument (missing, null, of another type, a number out of
// range or not a number) becomes the method's ArgumentError.
template <typename P>
struct ArgumentOf {
    static P convert(const std::string& method, const Variant& argument) {
        try {
            return convert_variant(argument, type_spec<P>());
        } catch (const std::bad_cast&) {
            refuseArgument(method, argument, expectedArgument(type_spec<P>()), std::is_arithmetic<P>::value);
        }
    }
};

// Option parameters: the argument must be a map; its parse result, success or
// failure, is what the method receives.
template <typename Options>
struct ArgumentOf<Result<Options>> {
    static Result<Options> convert(const std::string& method, const Variant& argument) {
        return Options::instance(ArgumentOf<VariantMap>::convert(method, argument));
    }
};

template <typename F>
Variant resultOf(const F& call) {
    if constexpr (std::is_void<decltype(call())>::value) {
        call();
        return Variant();
    } else {
        return Variant(call());
    }
}

} // namespace Detail

// Base of every client-visible object: an id, property getters and one-argument
// methods by name, and events. Objects are created under a Boost shared
// pointer, then registerSelf() gives the id and makes them findable, then the
// derived class registers its properties and methods.
class BaseAPI : public boost::enable_shared_from_this<BaseAPI> {
public:
    typedef std::function<Variant()> Getter;
    typedef std::function<Variant(const Variant&)> Method;
    // Delivers an event fired by an object.
    typedef std::function<void(const BaseAPIPtr& source, const std::string& name,
                               const VariantList& data)>
        EventSender;

    BaseAPI();
    BaseAPI(const BaseAPI&) = delete;
    BaseAPI& operator=(const BaseAPI&) = delete;
    virtual ~BaseAPI();

    virtual std::string apiType() const = 0;
    // "<apiType>-<n>" with n from a counter shared by all classes.
    virtual std::string generateId() const;

    const std::string& id() const;

    // Raises boost::bad_weak_ptr when no shared pointer owns the object.
    void registerSelf();
    void deregisterSelf();

    // The getter's or method's result; an empty value for an unknown name. A
    // method raises ArgumentError for an argument it cannot take.
    Variant getProperty(const std::string& property) const;
    Variant callMethod(const std::string& method, const Variant& argument);

    // Raises boost::bad_weak_ptr when no shared pointer owns the object.
    void fireEvent(const std::string& name, const VariantList& data);

    // Installs the process-wide sender of fired events.
    static void setEventSender(EventSender sender);

    template <typename API, typename T>
    void registerProperty(const std::string& name, T (API::*getter)() const) {
        const API* self = static_cast<const API*>(this);
        m_properties[name] = [self, getter] {
            return Detail::resultOf([&] { return (self->*getter)(); });
        };
    }

    template <typename API, typename T>
    void registerProperty(const std::string& name, T (API::*getter)()) {
        API* self = static_cast<API*>(this);
        m_properties[name] = [self, getter] {
            return Detail::resultOf([&] { return (self->*getter)(); });
        };
    }

    template <typename API, typename R>
    void registerMethod(const std::string& name, R (API::*method)()) {
        API* self = static_cast<API*>(this);
        m_methods[name] = [self, method](const Variant&) {
            return Detail::resultOf([&] { return (self->*method)(); });
        };
    }

    template <typename API, typename R, typename P>
    void registerMethod(const std::string& name, R (API::*method)(P)) {
        typedef typename std::remove_cv<typename std::remove_reference<P>::type>::type Param;
        API* self = static_cast<API*>(this);
        m_methods[name] = [self, method, name](const Variant& argument) {
            const Param value = Detail::ArgumentOf<Param>::convert(name, argument);
            return Detail::resultOf([&] { return (self->*method)(value); });
        };
    }

    // The answer of an operation whose entity is gone.
    template <typename R>
    R defaultResult() const {
        if constexpr (!std::is_void<R>::value)
            return R();
    }

private:
    std::string m_id;
    std::unordered_map<std::string, Getter> m_properties;
    std::unordered_map<std::string, Method> m_methods;
};

} // namespace W4

#pragma once

#include <limits>
#include <map>
#include <string>
#include <type_traits>
#include <vector>

#include <boost/any.hpp>
#include <boost/lexical_cast.hpp>
#include <boost/none.hpp>
#include <boost/numeric/conversion/converter_policies.hpp>
#include <boost/optional.hpp>
#include <boost/shared_ptr.hpp>

namespace W4 {

class BaseAPI;
typedef boost::shared_ptr<BaseAPI> BaseAPIPtr;

// The dynamically typed value of the client protocol. It is empty or holds one
// of: bool, unsigned int, unsigned long long, std::string, VariantMap,
// VariantList, BaseAPIPtr, JsError, or boost::none (the JSON reader's null).
class Variant {
public:
    Variant() = default;

    template <typename T,
              typename = typename std::enable_if<
                  !std::is_same<typename std::decay<T>::type, Variant>::value>::type>
    Variant(const T& value) : m_value(value) {}

    // A reference to a derived object class is held as a BaseAPIPtr.
    template <typename U, typename = typename std::enable_if<
                              std::is_base_of<BaseAPI, U>::value &&
                              !std::is_same<BaseAPI, U>::value>::type>
    Variant(const boost::shared_ptr<U>& object) : m_value(BaseAPIPtr(object)) {}

    // Literals are held as texts.
    Variant(const char* text) : m_value(std::string(text)) {}

    bool empty() const { return m_value.empty(); }
    const std::type_info& type() const { return m_value.type(); }
    const boost::any& any() const { return m_value; }

    // True when the value holds exactly T or converts to it.
    template <typename T>
    bool can_be_type() const;

private:
    boost::any m_value;
};

typedef std::map<std::string, Variant> VariantMap;
typedef std::vector<Variant> VariantList;
typedef boost::optional<VariantMap> JsError;

// Selects the conversion to T.
template <typename T>
struct type_spec {};

// Non-arithmetic targets: the held value when it is exactly a T.
// Raises boost::bad_any_cast otherwise.
template <typename T>
typename std::enable_if<!std::is_arithmetic<T>::value, T>::type
convert_variant(const Variant& value, type_spec<T>) {
    return boost::any_cast<T>(value.any());
}

inline Variant convert_variant(const Variant& value, type_spec<Variant>) {
    return value;
}

// Arithmetic targets: the held value when it is exactly a T; otherwise a held
// text read as a signed 64-bit decimal number and range-checked into T.
// Raises boost::bad_any_cast (other type), boost::bad_lexical_cast (bad text)
// or boost::numeric::negative_overflow / positive_overflow (out of range).
template <typename T>
typename std::enable_if<std::is_arithmetic<T>::value, T>::type
convert_variant(const Variant& value, type_spec<T>) {
    if (const T* held = boost::any_cast<T>(&value.any()))
        return *held;
    const std::string* text = boost::any_cast<std::string>(&value.any());
    if (!text)
        throw boost::bad_any_cast();
    const long long number = boost::lexical_cast<long long>(*text);
    if (number < 0)
        throw boost::numeric::negative_overflow();
    if (static_cast<unsigned long long>(number) >
        static_cast<unsigned long long>(std::numeric_limits<T>::max()))
        throw boost::numeric::positive_overflow();
    return static_cast<T>(number);
}

template <typename T>
bool Variant::can_be_type() const {
    if (m_value.type() == typeid(T))
        return true;
    try {
        convert_variant(*this, type_spec<T>());
        return true;
    } catch (...) {
        return false;
    }
}

namespace Util {

// The value under key as a T, or nothing when the key is absent or its value
// does not convert. Never raises a conversion failure.
template <typename T>
boost::optional<T> getFieldAs(const VariantMap& map, const std::string& key) {
    const auto it = map.find(key);
    if (it == map.end() || !it->second.can_be_type<T>())
        return boost::none;
    return convert_variant(it->second, type_spec<T>());
}

} // namespace Util
} // namespace W4

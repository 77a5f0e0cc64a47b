#pragma once

#include <ostream>

#include <boost/optional.hpp>

#include "W4Log.h"
#include "W4Status.h"

namespace W4 {

// A Status with an optional value. A fresh Result is a success without a
// value; a producer assigns either a failure Status (which drops the value) or
// the value. Readers test status() before they call get().
template <typename ELEM>
class Result {
public:
    Result() {
        W4_TRACE_ENTRY("m_status = " << m_status << ", !!m_element = " << !!m_element);
    }

    Result(Status status) : m_status(status) {
        W4_TRACE_ENTRY("m_status = " << m_status);
    }

    Result(const ELEM& element) : m_element(element) {
        W4_TRACE_ENTRY("m_status = " << m_status << ", !!m_element = " << !!m_element);
    }

    Result& operator=(const Status& status) {
        m_status = status;
        m_element = boost::none;
        W4_TRACE_ENTRY("m_status = " << m_status);
        return *this;
    }

    Result& operator=(const ELEM& element) {
        W4_TRACE_ENTRY();
        m_element = element;
        return *this;
    }

    const Status& status() const {
        W4_TRACE_ENTRY("m_status = " << m_status);
        return m_status;
    }

    // Whether a value is held: a successful Result may still hold none.
    bool hasValue() const { return static_cast<bool>(m_element); }

    // The held value; only to be called on success.
    const ELEM& get() const {
        W4_TRACE_ENTRY("!!m_element = " << !!m_element);
        return *m_element;
    }

    // The same status and, on success, the value converted to T.
    template <typename T>
    operator Result<T>() const {
        W4_TRACE_ENTRY("m_status = " << m_status << ", !!m_element = " << !!m_element);
        Result<T> result;
        result = m_status;
        if (m_status.isSuccess() && m_element)
            result = static_cast<T>(*m_element);
        return result;
    }

    // Writes status=<status> and, when a value is held, ", element=<value>".
    friend std::ostream& operator<<(std::ostream& stream, const Result& result) {
        stream << "status=" << result.m_status;
        if (result.m_element)
            stream << ", element=" << *result.m_element;
        return stream;
    }

private:
    Status m_status;
    boost::optional<ELEM> m_element;
};

} // namespace W4

/*
 * Converts status parts between enum values and fixed texts, and joins or splits a status around a
 * comma. Each nested type keeps a pointer table indexed by its enum value; toString uses the table
 * to print a value, and valueOf uses it to parse one. Text with no match parses as Unknown (0).
 * ServiceStatus holds one part of each type and counts as valid only when neither part is Unknown.
 */
#include "W4ServiceStatus.h"

#include "W4Log.h"

namespace W4 {

namespace {

// The value whose text matches, looked for from value 1 up; 0 otherwise.
template <size_t N>
int32_t valueOf(const std::string& text, const std::string* const (&texts)[N]) {
    // Starting at 1 leaves index 0 as the no-match result. "ErrorCode:Socket" returns 2, while
    // "errorcode:socket" or " ErrorCode:Socket" returns 0, because the match must be exact.
    for (size_t value = 1; value < N; ++value) {
        if (text == *texts[value])
            return static_cast<int32_t>(value);
    }
    return 0;
}

} // namespace

const std::string ServiceStatus::ConnectionState::UNKNOWN = "ConnectionState:Unknown";
const std::string ServiceStatus::ConnectionState::WAITING = "ConnectionState:Waiting";
const std::string ServiceStatus::ConnectionState::CONNECTED = "ConnectionState:Connected";

namespace {
// The order must follow the enum values, since toString indexes the table by value and valueOf
// returns an index.
const std::string* const ConnectionStateTexts[] = {&ServiceStatus::ConnectionState::UNKNOWN,
                                                    &ServiceStatus::ConnectionState::WAITING,
                                                    &ServiceStatus::ConnectionState::CONNECTED};
}

ServiceStatus::ConnectionState::ConnectionState(Value value) : m_value(value) {}

ServiceStatus::ConnectionState::ConnectionState(const std::string& text)
    : m_value(static_cast<Value>(valueOf(text, ConnectionStateTexts))) {}

ServiceStatus::ConnectionState::operator Value() const {
    return m_value;
}

const std::string& ServiceStatus::ConnectionState::toString() const {
    // For example, Waiting (1) yields "ConnectionState:Waiting".
    return *ConnectionStateTexts[m_value];
}

const std::string ServiceStatus::ErrorCode::UNKNOWN = "ErrorCode:Unknown";
const std::string ServiceStatus::ErrorCode::SUCCESS = "ErrorCode:Success";
const std::string ServiceStatus::ErrorCode::SOCKET = "ErrorCode:Socket";
const std::string ServiceStatus::ErrorCode::VALIDATION = "ErrorCode:Validation";
const std::string ServiceStatus::ErrorCode::NO_VDI_SESSION = "ErrorCode:NoVDISession";

namespace {
const std::string* const ErrorCodeTexts[] = {
    &ServiceStatus::ErrorCode::UNKNOWN, &ServiceStatus::ErrorCode::SUCCESS, &ServiceStatus::ErrorCode::SOCKET,
    &ServiceStatus::ErrorCode::VALIDATION, &ServiceStatus::ErrorCode::NO_VDI_SESSION};
}

ServiceStatus::ErrorCode::ErrorCode(Value value) : m_value(value) {}

ServiceStatus::ErrorCode::ErrorCode(const std::string& text)
    : m_value(static_cast<Value>(valueOf(text, ErrorCodeTexts))) {}

ServiceStatus::ErrorCode::operator Value() const {
    return m_value;
}

const std::string& ServiceStatus::ErrorCode::toString() const {
    return *ErrorCodeTexts[m_value];
}

const char ServiceStatus::SEPARATOR = ',';

ServiceStatus::ServiceStatus() : m_connectionState(ConnectionState::Unknown), m_error(ErrorCode::Unknown) {
    // The trace prints both parts through the operator<< overloads at the end of this file.
    W4_TRACE_ENTRY("m_connectionState = " << m_connectionState << ", m_error = " << m_error);
}

ServiceStatus::ServiceStatus(const ConnectionState& connectionState, const ErrorCode& error)
    : m_connectionState(connectionState), m_error(error) {
    W4_TRACE_ENTRY("connectionState = " << connectionState << ", error = " << error);
}

const ServiceStatus::ConnectionState& ServiceStatus::connectionState() const {
    return m_connectionState;
}

ServiceStatus::ErrorCode ServiceStatus::error() const {
    return m_error;
}

bool ServiceStatus::isValid() const {
    return m_connectionState != ConnectionState::Unknown && m_error != ErrorCode::Unknown;
}

std::string ServiceStatus::toString() const {
    // Connected and Success give "ConnectionState:Connected,ErrorCode:Success".
    return m_connectionState.toString() + SEPARATOR + m_error.toString();
}

ServiceStatus ServiceStatus::fromString(const std::string& text) {
    // Only the first comma splits the text. In "ConnectionState:Waiting,ErrorCode:Socket" it sits
    // at index 23, giving "ConnectionState:Waiting" and "ErrorCode:Socket". Anything after a
    // second comma stays in the error text and makes the error Unknown.
    const std::string::size_type comma = text.find(SEPARATOR);
    if (comma == std::string::npos)
        return ServiceStatus();
    // Each part is parsed on its own. A part that matches no text becomes Unknown while the other
    // keeps its value, and isValid() then returns false.
    return ServiceStatus(ConnectionState(text.substr(0, comma)), ErrorCode(text.substr(comma + 1)));
}

std::ostream& operator<<(std::ostream& out, const ServiceStatus::ConnectionState& state) {
    return out << state.toString();
}

std::ostream& operator<<(std::ostream& out, ServiceStatus::ErrorCode error) {
    return out << error.toString();
}

} // namespace W4

#pragma once

#include <cstdint>
#include <ostream>
#include <string>

namespace W4 {

// A watched program's report of its connection state and last error, as the
// text "ConnectionState:<name>,ErrorCode:<name>".
class ServiceStatus {
public:
    class ConnectionState {
    public:
        enum Value : int32_t { Unknown = 0, Waiting = 1, Connected = 2 };

        static const std::string UNKNOWN;
        static const std::string WAITING;
        static const std::string CONNECTED;

        ConnectionState(Value value);
        // The value whose text equals the whole text exactly; else Unknown.
        ConnectionState(const std::string& text);
        operator Value() const;
        const std::string& toString() const;

    private:
        Value m_value;
    };

    class ErrorCode {
    public:
        enum Value : int32_t { Unknown = 0, Success = 1, Socket = 2, Validation = 3, NoVDISession = 4 };

        static const std::string UNKNOWN;
        static const std::string SUCCESS;
        static const std::string SOCKET;
        static const std::string VALIDATION;
        static const std::string NO_VDI_SESSION;

        ErrorCode(Value value);
        ErrorCode(const std::string& text);
        operator Value() const;
        const std::string& toString() const;

    private:
        Value m_value;
    };

    static const char SEPARATOR;

    ServiceStatus();
    ServiceStatus(const ConnectionState& connectionState, const ErrorCode& error);

    const ConnectionState& connectionState() const;
    ErrorCode error() const;
    // Neither part is Unknown.
    bool isValid() const;
    std::string toString() const;

    // Splits at the first ","; without one, Unknown and Unknown.
    static ServiceStatus fromString(const std::string& text);

private:
    ConnectionState m_connectionState;
    ErrorCode m_error;
};

std::ostream& operator<<(std::ostream& out, const ServiceStatus::ConnectionState& state);
std::ostream& operator<<(std::ostream& out, ServiceStatus::ErrorCode error);

} // namespace W4

#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include <boost/optional.hpp>

#include "W4Result.h"
#include "W4Variant.h"

namespace W4 {
namespace Options {
namespace Transport {

enum class Protocol : uint32_t { Unknown = 0, UDP = 1, TCP = 2, TLS = 3 };

// A run of local ports: the first port and the number of ports. A range that
// would pass port 65535 is cut there.
class PortRange {
public:
    PortRange(uint16_t minPort, uint16_t range);

    uint16_t minPort() const;
    // The last port, minPort + range - 1 in 16-bit arithmetic.
    uint16_t maxPort() const;
    uint16_t range() const;

private:
    uint16_t m_minPort;
    uint16_t m_range;
};

// The range a nested {"port", "range"} map describes: nothing without a map or
// without a usable "port"; a missing or unusable "range" counts as 1.
boost::optional<PortRange> parsePortRange(const boost::optional<VariantMap>& map);

} // namespace Transport

// The validated options of a SIP account, parsed from the client's map.
class Account {
public:
    struct RtcpXr {
        bool isEnabled = false;
        uint32_t interval = 0;
    };

    // Parses and checks the client's map. Fails with MandatoryParametersAbsent
    // naming the missing fields, with TransportNotCreated naming a protocol
    // other than udp, tcp and tls, or with Failure for a user name, domain or
    // proxy of a wrong form (W4SipForm.h), an IPv6 domain or proxy, or a
    // domain that is not allowed. Never raises for bad content.
    static Result<Account> instance(const VariantMap& map);

    // Key order of the account storage: user name, domain, password, proxy.
    // The transport, port ranges and RTCP-XR setting take no part.
    bool operator<(const Account& other) const;

    std::string m_username;
    std::string m_password; // in clear; never logged
    std::string m_domain;   // registrar domain, optionally with ":port"
    std::string m_proxy;    // empty when there is none
    Transport::Protocol m_protocol = Transport::Protocol::Unknown;
    boost::optional<Transport::PortRange> m_sipPortRange;
    boost::optional<Transport::PortRange> m_rtpPortRange;
    RtcpXr m_rtcpXr;
};

// Writes user@domain[:proxy][, password exists]; never the password itself.
std::ostream& operator<<(std::ostream& stream, const Account& options);

// Names joined for a person to read: "a", "a and b", "a, b and c".
std::string namesText(const std::vector<std::string>& names);

} // namespace Options
} // namespace W4

#include "W4AccountOptions.h"

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <regex>
#include <tuple>
#include <vector>

#include <boost/algorithm/string/split.hpp>
#include <boost/algorithm/string/trim.hpp>

#include "W4Crypto.h"
#include "W4Log.h"
#include "W4SipForm.h"

namespace W4 {
namespace Options {
namespace {

// Registrar domains an account may use. A domain passes when it ends in one of
// these names preceded by a dot (so "pbx.talvo.com" passes, "talvo.com" alone
// does not), optionally followed by ":" and a port.
const std::vector<std::string> defaultAllowedDomains = {"talvo.com"};

// W4_SOFTPHONE_ALLOWED_DOMAINS adds domains to the list above, for test rigs
// and private deployments: a comma-separated list such as
// "127.0.0.1,localhost". Each of these must match the whole domain, optionally
// followed by ":" and a port, so "127.0.0.1:5070" passes with "127.0.0.1".
// The variable is read once, when the program starts.
const char* const allowedDomainsVariable = "W4_SOFTPHONE_ALLOWED_DOMAINS";

std::string escaped(const std::string& name) {
    static const std::string special = "\\^$.|?*+()[]{}";
    std::string text;
    for (char c : name) {
        if (special.find(c) != std::string::npos)
            text += '\\';
        text += c;
    }
    return text;
}

std::string alternatives(const std::vector<std::string>& names) {
    std::string text;
    for (const std::string& name : names) {
        if (!text.empty())
            text += '|';
        text += escaped(name);
    }
    return text;
}

std::vector<std::string> extraAllowedDomains() {
    std::vector<std::string> names;
    const char* value = std::getenv(allowedDomainsVariable);
    if (!value)
        return names;
    std::vector<std::string> parts;
    boost::algorithm::split(parts, std::string(value), [](char c) { return c == ','; });
    for (std::string& part : parts) {
        boost::algorithm::trim(part);
        if (!part.empty())
            names.push_back(part);
    }
    return names;
}

std::regex makeCheckDomainsRegex() {
    std::string pattern = "^.*\\.(" + alternatives(defaultAllowedDomains) + ")(:\\d+)?$";
    const std::vector<std::string> extra = extraAllowedDomains();
    if (!extra.empty())
        pattern += "|^(" + alternatives(extra) + ")(:\\d+)?$";
    return std::regex(pattern, std::regex::ECMAScript);
}

// Compiled once before main and only read afterwards.
const std::regex checkDomainsRegex = makeCheckDomainsRegex();

Transport::Protocol parseProtocol(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    if (text == "udp")
        return Transport::Protocol::UDP;
    if (text == "tcp")
        return Transport::Protocol::TCP;
    if (text == "tls")
        return Transport::Protocol::TLS;
    return Transport::Protocol::Unknown;
}

// The password from the digest, or nothing when it does not decrypt. The
// decryption raises on malformed hex text; that counts as a failure too.
boost::optional<std::string> decryptDigest(const std::string& username, const std::string& digest) {
    try {
        return Crypto::decrypt(username, digest);
    } catch (const std::exception&) {
        W4_LOG_WARN("Malformed password digest for " << username);
        return boost::none;
    }
}

// The names, then " is " or " are ", then "not specified".
std::string missingFieldsText(const std::vector<std::string>& names) {
    return namesText(names) + (names.size() == 1 ? " is " : " are ") + "not specified";
}

// Why a protocol the transports do not know is refused; the protocol is
// named when short (the text may be as long as a frame).
std::string unknownProtocolText(const std::string& protocol) {
    if (protocol.size() <= 16)
        return "protocol \"" + protocol + "\" is not udp, tcp or tls";
    return "protocol is not udp, tcp or tls";
}

} // namespace

namespace Transport {

PortRange::PortRange(uint16_t minPort, uint16_t range) : m_minPort(minPort), m_range(range) {
    const uint16_t last = static_cast<uint16_t>(minPort + range - 1);
    if (last < minPort)
        m_range = static_cast<uint16_t>(65536 - minPort);
}

uint16_t PortRange::minPort() const {
    return m_minPort;
}

uint16_t PortRange::maxPort() const {
    return static_cast<uint16_t>(m_minPort + m_range - 1);
}

uint16_t PortRange::range() const {
    return m_range;
}

boost::optional<PortRange> parsePortRange(const boost::optional<VariantMap>& map) {
    if (!map)
        return boost::none;
    const boost::optional<unsigned short> port = Util::getFieldAs<unsigned short>(*map, "port");
    if (!port)
        return boost::none;
    const boost::optional<unsigned short> range = Util::getFieldAs<unsigned short>(*map, "range");
    return PortRange(*port, range ? *range : 1);
}

} // namespace Transport

Result<Account> Account::instance(const VariantMap& map) {
    W4_TRACE_STATIC();

    const boost::optional<std::string> username = Util::getFieldAs<std::string>(map, "username");
    boost::optional<std::string> password = Util::getFieldAs<std::string>(map, "password");
    const boost::optional<std::string> digest = Util::getFieldAs<std::string>(map, "digest");
    const boost::optional<std::string> domain = Util::getFieldAs<std::string>(map, "domain");
    const boost::optional<std::string> proxy = Util::getFieldAs<std::string>(map, "proxy");
    const boost::optional<std::string> protocol = Util::getFieldAs<std::string>(map, "protocol");
    const boost::optional<VariantMap> sip = Util::getFieldAs<VariantMap>(map, "sip");
    const boost::optional<VariantMap> rtp = Util::getFieldAs<VariantMap>(map, "rtp");
    const boost::optional<VariantMap> rtcpXr = Util::getFieldAs<VariantMap>(map, "rtcpXr");

    // A digest replaces any clear password, also when it fails to decrypt.
    bool digestFailed = false;
    if (digest && username) {
        password = decryptDigest(*username, *digest);
        digestFailed = !password;
    }

    std::vector<std::string> missing;
    if (!username)
        missing.push_back("username");
    if (!password && !digestFailed)
        missing.push_back("password or digest");
    if (!domain)
        missing.push_back("domain");
    if (!protocol)
        missing.push_back("protocol");
    if (!missing.empty() || digestFailed) {
        std::string details = missing.empty() ? std::string() : missingFieldsText(missing);
        if (digestFailed)
            details += std::string(details.empty() ? "" : ", and ") + "the digest could not be deciphered";
        const Status status(Status::MandatoryParametersAbsent, details);
        W4_LOG_WARN("Account options refused: " << status);
        return status;
    }

    // A protocol the transports do not know would never reach the registrar
    // it names, or reach it in the clear: refused on every engine.
    const Transport::Protocol transport = parseProtocol(*protocol);
    if (transport == Transport::Protocol::Unknown) {
        const Status status(Status::TransportNotCreated, unknownProtocolText(*protocol));
        W4_LOG_WARN("Account options refused: " << status);
        return status;
    }

    // Each text that goes into the account's SIP messages in the form its
    // place there allows, before the domain is tried against the pattern of
    // allowed domains: "127.0.0.1;x=.talvo.com" is no subdomain of it.
    const bool hasProxy = proxy && !proxy->empty();
    std::string formError = SipForm::userError("username", *username);
    if (formError.empty())
        formError = SipForm::addressError("domain", *domain);
    if (formError.empty() && hasProxy)
        formError = SipForm::addressError("proxy", *proxy);
    if (formError.empty())
        formError = SipForm::addressFamilyError("domain", *domain, "registrars");
    if (formError.empty() && hasProxy)
        formError = SipForm::addressFamilyError("proxy", *proxy, "registrars and proxies");
    if (!formError.empty()) {
        W4_LOG_WARN("Account options refused: " << formError);
        return Status(Status::Failure, formError);
    }
    if (!std::regex_match(*domain, checkDomainsRegex)) {
        W4_LOG_WARN("Account options refused: domain " << *domain
                                                        << " is not allowed (allow it by adding it to the "
                                                        << allowedDomainsVariable
                                                        << " environment variable of the service, e.g. "
                                                        << allowedDomainsVariable << "=127.0.0.1,localhost)");
        return Status(Status::Failure);
    }

    Account options;
    options.m_username = *username;
    options.m_password = *password;
    options.m_domain = *domain;
    options.m_proxy = proxy ? *proxy : std::string();
    options.m_protocol = transport;
    if (rtcpXr) {
        options.m_rtcpXr.isEnabled = Util::getFieldAs<bool>(*rtcpXr, "isEnabled").value_or(false);
        options.m_rtcpXr.interval = Util::getFieldAs<unsigned int>(*rtcpXr, "interval").value_or(0u);
    }
    options.m_sipPortRange = Transport::parsePortRange(sip);
    options.m_rtpPortRange = Transport::parsePortRange(rtp);
    return options;
}

bool Account::operator<(const Account& other) const {
    return std::tie(m_username, m_domain, m_password, m_proxy) <
           std::tie(other.m_username, other.m_domain, other.m_password, other.m_proxy);
}

std::string namesText(const std::vector<std::string>& names) {
    std::string text;
    for (size_t i = 0; i < names.size(); ++i) {
        if (i > 0)
            text += i + 1 == names.size() ? " and " : ", ";
        text += names[i];
    }
    return text;
}

std::ostream& operator<<(std::ostream& stream, const Account& options) {
    stream << options.m_username << "@" << options.m_domain;
    if (!options.m_proxy.empty())
        stream << ":" << options.m_proxy;
    if (!options.m_password.empty())
        stream << ", password exists";
    return stream;
}

} // namespace Options
} // namespace W4

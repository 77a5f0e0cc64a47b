#include "W4CalleeOptions.h"

#include "W4Log.h"
#include "W4SipForm.h"

namespace W4 {
namespace Options {

Result<Callee> Callee::instance(const VariantMap& map) {
    W4_TRACE_STATIC();
    const boost::optional<std::string> username = Util::getFieldAs<std::string>(map, "username");
    const boost::optional<std::string> domain = Util::getFieldAs<std::string>(map, "domain");
    if (!username) {
        W4_LOG_WARN("Callee refused: username is not specified");
        return Status(Status::UsernameNotSpecified);
    }
    // Both go into the INVITE's request line and To header: each in the form
    // its place there allows. An empty user name (a URI of the host alone)
    // is taken as it is, and an empty domain stands for the account's. A
    // host that is an IPv6 address is refused as an account's domain is:
    // neither engine can reach it.
    std::string formError = username->empty() ? std::string() : SipForm::userError("username", *username);
    if (formError.empty() && domain && !domain->empty())
        formError = SipForm::addressError("domain", *domain);
    if (formError.empty() && domain && !domain->empty())
        formError = SipForm::addressFamilyError("domain", *domain, "hosts");
    if (!formError.empty()) {
        W4_LOG_WARN("Callee refused: " << formError);
        return Status(Status::Failure, formError);
    }
    Callee callee;
    callee.m_username = *username;
    callee.m_domain = domain ? *domain : std::string();
    return callee;
}

std::ostream& operator<<(std::ostream& stream, const Callee& callee) {
    return stream << callee.m_username << "@" << callee.m_domain;
}

} // namespace Options
} // namespace W4

#pragma once

#include <cstdint>
#include <string>

#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>

#include "W4Account.h"
#include "W4BaseAPI.h"
#include "W4CalleeOptions.h"
#include "W4Result.h"

namespace W4 {

// The client-facing object of an account. It holds the account weakly and
// runs every read and action on the main event loop; once the account is
// gone it answers default values.
class Account::API : public BaseAPI {
public:
    static boost::shared_ptr<API> create(const boost::shared_ptr<Account>& account);
    std::string apiType() const override { return "account"; }

    std::string username() const;
    std::string domain() const;
    std::string proxy() const;
    std::string state() const;
    JsError error() const;
    BaseAPIPtr lastCall() const;

    bool registerAccount();
    bool deregisterAccount();
    BaseAPIPtr dial(const Result<Options::Callee>& options);
    bool heartbeat();
    bool enableRtcpXr(unsigned int interval);
    bool disableRtcpXr();

    void fire_stateChanged(const std::string& state);
    void fire_incomingCall(const BaseAPIPtr& call);
    void fire_heartbeat();

private:
    explicit API(const boost::shared_ptr<Account>& account);
    void registerMethods();

    boost::weak_ptr<Account> m_account;
};

} // namespace W4

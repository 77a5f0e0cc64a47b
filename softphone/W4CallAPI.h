#pragma once

#include <cstdint>
#include <string>

#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>

#include "W4BaseAPI.h"
#include "W4Call.h"

namespace W4 {

// The client-facing object of a call. It holds the call weakly and runs every
// read and action on the main event loop; once the call is gone it answers
// default values.
class Call::API : public BaseAPI {
public:
    static boost::shared_ptr<API> create(const boost::shared_ptr<Call>& call);
    std::string apiType() const override { return "call"; }

    std::string caller() const;
    std::string callee() const;
    std::string direction() const;
    std::string state() const;
    JsError error() const;
    uint32_t duration() const;

    bool accept();
    bool decline();
    bool forbid();
    bool tryAnotherAccount();
    bool hangup();
    bool sendDtmf(const std::string& digits);

    void fire_stateChanged(const std::string& state);

private:
    explicit API(const boost::shared_ptr<Call>& call);
    void registerMethods();

    boost::weak_ptr<Call> m_call;
};

} // namespace W4

#pragma once

#include <string>

#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>

#include "W4BaseAPI.h"
#include "W4EntityBase.h"
#include "W4EnvironmentManager.h"
#include "W4Status.h"

namespace W4 {
namespace API {

// The phone of one client context under one engine.
class Phone : public EntityBase<Phone> {
public:
    // The phone's client-facing object, of type "phone". It holds the phone
    // weakly and runs every read and call on the main event loop.
    class API : public BaseAPI {
    public:
        static boost::shared_ptr<API> create(const boost::shared_ptr<Phone>& phone);
        std::string apiType() const override { return "phone"; }

        std::string contextId() const;
        std::string state() const;
        JsError error() const;

    private:
        explicit API(const boost::shared_ptr<Phone>& phone);
        void registerMethods();
        boost::weak_ptr<Phone> m_phone;
    };

    Phone(const ContextId& contextId, EnvironmentManager::Environment environment);
    virtual ~Phone();

    boost::shared_ptr<API> api();

    ContextId contextId() const;
    std::string state() const;
    JsError error() const;

    // Reports of the environment's device manager, fired on the client object
    // when it exists.
    void onDevicesRefreshed();
    void onActiveDeviceChanged(const std::string& type);

private:
    boost::shared_ptr<API> m_api;
    ContextId m_contextId;
    Status m_last_result;
    boost::shared_ptr<AccountManager> m_accountManager;
    boost::shared_ptr<DeviceManager> m_deviceManager;
    boost::shared_ptr<Engine> m_engine;
};

typedef boost::shared_ptr<Phone> PhonePtr;

} // namespace API
} // namespace W4

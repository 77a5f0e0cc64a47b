#pragma once

#include <cstdint>
#include <string>

#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>

#include "W4AccountOptions.h"
#include "W4BaseAPI.h"
#include "W4EntityBase.h"
#include "W4EnvironmentManager.h"
#include "W4Result.h"
#include "W4Status.h"
#include "W4Variant.h"

namespace W4 {
namespace API {

// The phone of one client context under one engine: it lists the engine's
// audio devices, reads and changes its codecs and media settings and creates
// the context's accounts. Lives on the main event loop.
class Phone : public EntityBase<Phone> {
public:
    // The phone's client-facing object, of type "phone". It holds the phone
    // weakly and runs every read and call on the main event loop; once the
    // phone is gone it answers default values.
    class API : public BaseAPI {
    public:
        static boost::shared_ptr<API> create(const boost::shared_ptr<Phone>& phone);
        std::string apiType() const override { return "phone"; }

        std::string state() const;
        JsError error() const;
        std::string contextId() const;
        VariantList captureDevices() const;
        VariantList playbackDevices() const;
        VariantList codecs() const;
        uint32_t ptime() const;
        bool silenceSupression() const;
        bool autoEchoCancellation() const;
        bool autoGainControl() const;

        BaseAPIPtr createAccount(const Result<Options::Account>& options);
        void refreshDevices();
        bool setCodecPriority(const VariantMap& codec);
        bool setPtime(unsigned int ptime);
        bool setSilenceSupression(bool isEnabled);
        bool setAutoEchoCancellation(bool isEnabled);
        bool setAutoGainControl(bool isEnabled);

        void fire_devicesRefreshed();
        void fire_activeDeviceChanged(const std::string& type);

    private:
        explicit API(const boost::shared_ptr<Phone>& phone);
        void registerMethods();

        boost::weak_ptr<Phone> m_phone;
    };

    Phone(const ContextId& contextId, EnvironmentManager::Environment environment);
    virtual ~Phone();

    // The client-facing object, made on first use and kept.
    boost::shared_ptr<API> api();

    ContextId contextId() const;
    std::string state() const;
    JsError error() const;
    VariantList captureDevices() const;
    VariantList playbackDevices() const;
    // {"name", "priority"} per codec, in the engine's order.
    VariantList codecs() const;
    uint32_t ptime() const;
    bool silenceSupression() const;
    bool autoEchoCancellation() const;
    bool autoGainControl() const;

    void refreshDevices();
    // The context's account of the options: its object, or none with the
    // reason in "error".
    BaseAPIPtr createAccount(const Result<Options::Account>& options);
    // {"name": text, "priority": number}.
    bool setCodecPriority(const VariantMap& codec);
    bool setPtime(uint32_t ptime);
    bool setSilenceSupression(bool isEnabled);
    bool setAutoEchoCancellation(bool isEnabled);
    bool setAutoGainControl(bool isEnabled);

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

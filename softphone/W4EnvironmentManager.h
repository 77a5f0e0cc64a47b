#pragma once

#include <functional>
#include <map>
#include <string>

#include <boost/shared_ptr.hpp>

#include "W4Engine.h"
#include "W4Result.h"
#include "W4Variant.h"

namespace W4 {

class AccountManager;
class CallManager;
class DeviceManager;
class PhoneManager;

// The engines by type and, for each type asked for, one environment: the
// engine with its account, call, device and phone managers.
class EnvironmentManager {
public:
    struct Environment {
        boost::shared_ptr<AccountManager> m_accountManager;
        boost::shared_ptr<CallManager> m_callManager;
        boost::shared_ptr<DeviceManager> m_deviceManager;
        boost::shared_ptr<PhoneManager> m_phoneManager;
        boost::shared_ptr<Engine> m_engine;

        bool isActive() const;
        // Starts the engine once, then the managers.
        void activate(const VariantMap& options);
    };

    typedef std::function<boost::shared_ptr<Engine>(Engine::Callbacks)> Factory;
    typedef std::function<Engine::Callbacks(Environment&)> CallbacksBuilder;

    // Registers an engine's factory; engines do this before main runs.
    static void registerEngine(Engine::Type type, Factory factory);

    void init(CallbacksBuilder builder);
    // The environment of a type, built on first use.
    Environment& environment(Engine::Type type);
    // The environment of "pjsip" or "counterpath"; Status 2 for another name
    // or an engine that is not registered.
    Result<Environment> environment(const std::string& engineName);
    boost::shared_ptr<Engine> createEngine(Engine::Type type, Environment& environment);
    // Shuts every environment down and forgets them all.
    void destroy();

private:
    std::map<Engine::Type, Environment> m_environments;
    CallbacksBuilder m_callbacksBuilder;
};

} // namespace W4

#include "W4Core.h"

#include "W4APIStorage.h"
#include "W4BaseAPI.h"
#include "W4AccountManager.h"
#include "W4CallManager.h"
#include "W4Channel.h"
#include "W4DeviceDetection.h"
#include "W4DeviceManager.h"
#include "W4EnvironmentManager.h"
#include "W4Event.h"
#include "W4ExitSignal.h"
#include "W4Log.h"
#include "W4Logger.h"
#include "W4MainLoop.h"
#include "W4NetworkMonitor.h"
#include "W4SoftphoneAPI.h"
#include "W4Version.h"

namespace W4 {

namespace {

// The callback record of one environment: every member logs and posts the
// matching manager work to the main event loop, and returns at once.
Engine::Callbacks getCallbacks(EnvironmentManager::Environment& env) {
    boost::shared_ptr<AccountManager> accountManager = env.m_accountManager;
    boost::shared_ptr<CallManager> callManager = env.m_callManager;
    boost::shared_ptr<DeviceManager> deviceManager = env.m_deviceManager;
    EnvironmentManager::Environment* environment = &env;

    Engine::Callbacks callbacks;
    callbacks.onIncomingCall = [callManager](Engine::CallInfo info) {
        W4_TRACE_STATIC("callManager = " << callManager.get() << ", info = " << info);
        asyncWork([callManager, info] { callManager->onIncomingCall(info); });
    };
    callbacks.onRegistrationSuccess = [accountManager](Engine::AccountId accountId, std::string registrarAddress) {
        W4_TRACE_STATIC("accountManager = " << accountManager.get() << ", accountId = " << accountId
                                            << ", registrarAddress = " << registrarAddress);
        asyncWork([accountManager, accountId, registrarAddress] {
            accountManager->onRegistrationSuccess(accountId, registrarAddress);
        });
    };
    callbacks.onRegistrationFailure = [accountManager](Engine::AccountId accountId, Status error) {
        W4_TRACE_STATIC("accountManager = " << accountManager.get() << ", accountId = " << accountId
                                            << ", error = " << error);
        asyncWork([accountManager, accountId, error] { accountManager->onRegistrationFailure(accountId, error); });
    };
    auto callEvent = [callManager](void (CallManager::*handler)(Engine::CallId)) {
        return [callManager, handler](Engine::CallId callId) {
            W4_TRACE_STATIC("callManager = " << callManager.get() << ", callId = " << callId);
            asyncWork([callManager, handler, callId] { ((*callManager).*handler)(callId); });
        };
    };
    callbacks.onAcceptedCall = callEvent(&CallManager::onAcceptedCall);
    callbacks.onDeclinedCall = callEvent(&CallManager::onDeclinedCall);
    callbacks.onFinishedCall = callEvent(&CallManager::onFinishedCall);
    callbacks.onRingingCall = callEvent(&CallManager::onRingingCall);
    callbacks.onCalleeNotFound = callEvent(&CallManager::onCalleeNotFound);
    callbacks.onFailedCall = [callManager](Engine::CallId callId, Status reason) {
        W4_TRACE_STATIC("callManager = " << callManager.get() << ", callId = " << callId << ", reason = " << reason);
        asyncWork([callManager, callId, reason] { callManager->onFailedCall(callId, reason); });
    };
    callbacks.onUnsentCall = [callManager](Engine::CallId callId, Status reason) {
        W4_TRACE_STATIC("callManager = " << callManager.get() << ", callId = " << callId << ", reason = " << reason);
        asyncWork([callManager, callId, reason] { callManager->onUnsentCall(callId, reason); });
    };
    auto volumeEvent = [deviceManager](Engine::DeviceType type) {
        return [deviceManager, type](Engine::DeviceId deviceId, uint32_t volume, bool isMuted) {
            W4_TRACE_STATIC("deviceManager = " << deviceManager.get() << ", deviceId = " << deviceId
                                               << ", volume = " << volume << ", isMuted = " << isMuted);
            asyncWork([deviceManager, deviceId, volume, isMuted, type] {
                deviceManager->onVolumeChanged(deviceId, volume, isMuted, type);
            });
        };
    };
    callbacks.onCaptureDeviceVolumeChanged = volumeEvent(Engine::Capture);
    callbacks.onPlaybackDeviceVolumeChanged = volumeEvent(Engine::Playback);
    callbacks.onDevicesChanged = [deviceManager] {
        W4_TRACE_STATIC("deviceManager = " << deviceManager.get());
        asyncWork([deviceManager] { deviceManager->refreshDevices(); });
    };
    callbacks.onPtimeChanged = callbacks.onDevicesChanged;
    callbacks.onSilenceSupressionChanged = callbacks.onDevicesChanged;
    // The environment lives in the registry until shut-down; the engine that
    // subscribes this member unsubscribes it when it is destroyed.
    callbacks.onNetworkChanged = [environment] {
        W4_TRACE_STATIC("env.m_engine = " << environment->m_engine.get());
        EnvironmentManager::Environment copy = *environment;
        asyncWork([copy] {
            // One decision for every engine: a network that cannot reach the
            // registrars (link down, address gone, no route to them in any
            // table) could only make every REGISTER fail locally and lose
            // accounts whose bindings are still valid. The monitor reports
            // again when the network changes, and the change is handled then.
            if (!Network::Monitor::canReach(copy.m_accountManager->registrarHosts())) {
                W4_LOG_INFO("The network cannot reach the registrars now; its change is handled when it can");
                return;
            }
            W4_LOG_INFO("Handling a change of the network");
            copy.m_engine->refreshActiveCalls();
            copy.m_accountManager->onNetworkChanged();
        });
    };
    return callbacks;
}

} // namespace

namespace Core {

void init() {
    // The main event loop exists before logging does: the log-event appender
    // posts to it while holding its own lock, so the loop must never be
    // built (and log) while a record is being appended.
    Util::Singleton<MainEventLoop>::shared();
    Logger::init();
    Util::Singleton<Channel>::shared();
    Util::Singleton<ExitSignal>::shared();
    W4_TRACE_STATIC("");
    BaseAPI::setEventSender([](const BaseAPIPtr& source, const std::string& name, const VariantList& data) {
        Event(source, name, data).send();
    });
    Util::Singleton<DeviceDetection>::shared()->init();
    Util::Singleton<Network::Monitor>::shared()->init();
    Util::Singleton<EnvironmentManager>::shared()->init(getCallbacks);
    Softphone::init();
    syncWork<void>([] {
        if (BaseAPIPtr root = Util::Singleton<APIStorage>::shared()->getObject("softphone"))
            root->fireEvent("ready", VariantList{Variant(std::string(SoftphoneVersion))});
    });
}

void destroy() {
    W4_TRACE_STATIC("");
    Util::Singleton<DeviceDetection>::shared()->destroy();
    syncWork<void>([] { Util::Singleton<EnvironmentManager>::shared()->destroy(); });
    Util::Singleton<Network::Monitor>::shared()->destroy();
    Softphone::destroy();
    Util::Singleton<MainEventLoop>::shared()->destroy();
    Logger::destroy();
}

} // namespace Core
} // namespace W4

/*
 * Phone does each operation on the main event loop, using the account manager, device manager and
 * engine of its environment. Each setter and createAccount stores its Status in m_last_result,
 * which the "error" property reports; reads leave it unchanged. Phone::API is the client-facing
 * side: every property and method goes through onPhone, which runs the matching Phone member on
 * the main loop and waits. Phone holds its API strongly, while the API holds the phone weakly.
 * Device manager reports reach the client as events only after api() has made the object.
 */
#include "W4PhoneAPI.h"

#include "W4AccountAPI.h"
#include "W4AccountManager.h"
#include "W4CodecName.h"
#include "W4Device.h"
#include "W4DeviceManager.h"
#include "W4Log.h"
#include "W4MainLoop.h"

namespace W4 {
namespace API {

namespace {

// Collects each device's client object, in the device manager's order.
VariantList deviceObjects(const DeviceManager::Devices& devices) {
    VariantList objects;
    for (const DevicePtr& device : devices)
        objects.push_back(Variant(BaseAPIPtr(device->api())));
    return objects;
}

} // namespace

Phone::Phone(const ContextId& contextId, EnvironmentManager::Environment environment)
    : m_contextId(contextId),
      m_accountManager(environment.m_accountManager),
      m_deviceManager(environment.m_deviceManager),
      m_engine(environment.m_engine) {
    W4_TRACE_ENTRY("contextId = " << contextId);
}

Phone::~Phone() {
    W4_TRACE_ENTRY("");
}

// Uses shared_from_this, so the phone must already be owned by a shared pointer, as PhoneManager's
// make_shared ensures. Because the API holds the phone only weakly, this stored pointer makes no
// cycle.
boost::shared_ptr<Phone::API> Phone::api() {
    W4_TRACE_ENTRY("");
    if (!m_api)
        m_api = API::create(shared_from_this());
    return m_api;
}

ContextId Phone::contextId() const {
    W4_TRACE_ENTRY("");
    return m_contextId;
}

std::string Phone::state() const {
    W4_TRACE_ENTRY("");
    return m_engine->phoneState();
}

JsError Phone::error() const {
    W4_TRACE_ENTRY("m_last_result = " << m_last_result);
    // Reports the outcome of the last setter or createAccount; reads do not reset it.
    return m_last_result.error();
}

VariantList Phone::captureDevices() const {
    W4_TRACE_ENTRY("");
    return deviceObjects(m_deviceManager->captureDevices());
}

VariantList Phone::playbackDevices() const {
    W4_TRACE_ENTRY("");
    return deviceObjects(m_deviceManager->playbackDevices());
}

VariantList Phone::codecs() const {
    W4_TRACE_ENTRY("");
    VariantList codecs;
    for (const Engine::CodecInfo& codec : m_engine->codecs())
        codecs.push_back(VariantMap{{"name", Variant(codec.codec)}, {"priority", Variant(codec.priority)}});
    return codecs;
}

uint32_t Phone::ptime() const {
    W4_TRACE_ENTRY("");
    return m_engine->ptime();
}

bool Phone::silenceSupression() const {
    W4_TRACE_ENTRY("");
    return m_engine->silenceSupression();
}

bool Phone::autoEchoCancellation() const {
    W4_TRACE_ENTRY("");
    return m_engine->autoEchoCancellation();
}

bool Phone::autoGainControl() const {
    W4_TRACE_ENTRY("");
    return m_engine->autoGainControl();
}

void Phone::refreshDevices() {
    W4_TRACE_ENTRY("");
    m_deviceManager->refreshDevices();
}

BaseAPIPtr Phone::createAccount(const Result<Options::Account>& options) {
    W4_TRACE_ENTRY("options = " << options);
    BaseAPIPtr answer;
    // A failure to read the options is stored and returned before the account manager is asked. On
    // either failure the answer is an empty pointer.
    m_last_result = options.status();
    if (!m_last_result.isSuccess())
        return answer;
    const Result<AccountPtr> account = m_accountManager->account(m_contextId, options.get());
    m_last_result = account.status();
    if (m_last_result.isSuccess())
        answer = account.get()->api();
    return answer;
}

bool Phone::setCodecPriority(const VariantMap& codec) {
    W4_TRACE_ENTRY("");
    const boost::optional<std::string> name = Util::getFieldAs<std::string>(codec, "name");
    const boost::optional<unsigned int> priority = Util::getFieldAs<unsigned int>(codec, "priority");
    // The name is checked before the priority, so a map missing both reports
    // CodecNameNotSpecified.
    if (!name)
        m_last_result = Status(Status::CodecNameNotSpecified);
    else if (!priority)
        m_last_result = Status(Status::CodecPriorityNotSpecified);
    else {
        // Only a name that names one listed codec reaches the engine, as the
        // engine lists it: both engines take the same names.
        const Result<std::string> listed = listedCodecName(m_engine->codecs(), *name);
        m_last_result = listed.status();
        if (m_last_result.isSuccess())
            m_last_result = m_engine->setCodecPriority(listed.get(), *priority);
    }
    return m_last_result.isSuccess();
}

bool Phone::setPtime(uint32_t ptime) {
    W4_TRACE_ENTRY("ptime = " << ptime);
    // The range is inclusive at both ends. A value outside it never reaches the engine, and the
    // message quotes the range and the value.
    if (ptime < Engine::MinPtime || ptime > Engine::MaxPtime)
        m_last_result = Status(Status::Failure, "the packet time must be from " + std::to_string(Engine::MinPtime) +
                                                    " to " + std::to_string(Engine::MaxPtime) + " ms, not " +
                                                    std::to_string(ptime));
    else
        m_last_result = m_engine->setPtime(ptime);
    return m_last_result.isSuccess();
}

bool Phone::setSilenceSupression(bool isEnabled) {
    W4_TRACE_ENTRY("isEnabled = " << isEnabled);
    m_last_result = m_engine->setSilenceSupression(isEnabled);
    return m_last_result.isSuccess();
}

bool Phone::setAutoEchoCancellation(bool isEnabled) {
    W4_TRACE_ENTRY("isEnabled = " << isEnabled);
    m_last_result = m_engine->setAutoEchoCancellation(isEnabled);
    return m_last_result.isSuccess();
}

bool Phone::setAutoGainControl(bool isEnabled) {
    W4_TRACE_ENTRY("isEnabled = " << isEnabled);
    m_last_result = m_engine->setAutoGainControl(isEnabled);
    return m_last_result.isSuccess();
}

void Phone::onDevicesRefreshed() {
    W4_TRACE_ENTRY("");
    // With no client object yet, the report is dropped, not queued.
    if (m_api)
        m_api->fire_devicesRefreshed();
}

void Phone::onActiveDeviceChanged(const std::string& type) {
    W4_TRACE_ENTRY("type = " << type);
    if (m_api)
        m_api->fire_activeDeviceChanged(type);
}

namespace {

// Runs an operation of the phone on the main event loop; a phone that is gone
// answers the result type's default.
template <typename R, typename Operation>
R onPhone(const boost::weak_ptr<Phone>& weak, Operation operation) {
    // The weak pointer is locked inside the loop, so a phone destroyed between the call and its
    // run answers R(): an empty string or list, 0, false, or an empty pointer. For R = void,
    // nothing is returned.
    return syncWork<R>([weak, operation]() -> R {
        if (PhonePtr phone = weak.lock())
            return operation(*phone);
        return R();
    });
}

} // namespace

Phone::API::API(const boost::shared_ptr<Phone>& phone) : m_phone(phone) {}

boost::shared_ptr<Phone::API> Phone::API::create(const boost::shared_ptr<Phone>& phone) {
    // The constructor is private, so every API is made here and registered before anyone can use
    // it.
    boost::shared_ptr<API> api(new API(phone));
    api->registerSelf();
    api->registerMethods();
    return api;
}

void Phone::API::registerMethods() {
    registerProperty("state", &API::state);
    registerProperty("error", &API::error);
    registerProperty("contextId", &API::contextId);
    registerProperty("captureDevices", &API::captureDevices);
    registerProperty("playbackDevices", &API::playbackDevices);
    registerProperty("codecs", &API::codecs);
    registerProperty("ptime", &API::ptime);
    registerProperty("silenceSupression", &API::silenceSupression);
    registerProperty("autoEchoCancellation", &API::autoEchoCancellation);
    registerProperty("autoGainControl", &API::autoGainControl);
    // The client calls createAccount by the name "account".
    registerMethod("account", &API::createAccount);
    registerMethod("refreshDevices", &API::refreshDevices);
    registerMethod("setCodecPriority", &API::setCodecPriority);
    registerMethod("setPtime", &API::setPtime);
    registerMethod("setSilenceSupression", &API::setSilenceSupression);
    registerMethod("setAutoEchoCancellation", &API::setAutoEchoCancellation);
    registerMethod("setAutoGainControl", &API::setAutoGainControl);
}

std::string Phone::API::state() const {
    return onPhone<std::string>(m_phone, [](Phone& phone) { return phone.state(); });
}

JsError Phone::API::error() const {
    return onPhone<JsError>(m_phone, [](Phone& phone) { return phone.error(); });
}

std::string Phone::API::contextId() const {
    return onPhone<std::string>(m_phone, [](Phone& phone) { return phone.contextId(); });
}

VariantList Phone::API::captureDevices() const {
    return onPhone<VariantList>(m_phone, [](Phone& phone) { return phone.captureDevices(); });
}

VariantList Phone::API::playbackDevices() const {
    return onPhone<VariantList>(m_phone, [](Phone& phone) { return phone.playbackDevices(); });
}

VariantList Phone::API::codecs() const {
    return onPhone<VariantList>(m_phone, [](Phone& phone) { return phone.codecs(); });
}

uint32_t Phone::API::ptime() const {
    return onPhone<uint32_t>(m_phone, [](Phone& phone) { return phone.ptime(); });
}

bool Phone::API::silenceSupression() const {
    return onPhone<bool>(m_phone, [](Phone& phone) { return phone.silenceSupression(); });
}

bool Phone::API::autoEchoCancellation() const {
    return onPhone<bool>(m_phone, [](Phone& phone) { return phone.autoEchoCancellation(); });
}

bool Phone::API::autoGainControl() const {
    return onPhone<bool>(m_phone, [](Phone& phone) { return phone.autoGainControl(); });
}

BaseAPIPtr Phone::API::createAccount(const Result<Options::Account>& options) {
    // Capturing options by reference is sound only because syncWork waits for the work to finish
    // before returning.
    return onPhone<BaseAPIPtr>(m_phone, [&options](Phone& phone) { return phone.createAccount(options); });
}

void Phone::API::refreshDevices() {
    // The void form still waits for the refresh to run on the loop.
    onPhone<void>(m_phone, [](Phone& phone) { phone.refreshDevices(); });
}

bool Phone::API::setCodecPriority(const VariantMap& codec) {
    return onPhone<bool>(m_phone, [&codec](Phone& phone) { return phone.setCodecPriority(codec); });
}

bool Phone::API::setPtime(unsigned int ptime) {
    return onPhone<bool>(m_phone, [ptime](Phone& phone) { return phone.setPtime(ptime); });
}

bool Phone::API::setSilenceSupression(bool isEnabled) {
    return onPhone<bool>(m_phone, [isEnabled](Phone& phone) { return phone.setSilenceSupression(isEnabled); });
}

bool Phone::API::setAutoEchoCancellation(bool isEnabled) {
    return onPhone<bool>(m_phone, [isEnabled](Phone& phone) { return phone.setAutoEchoCancellation(isEnabled); });
}

bool Phone::API::setAutoGainControl(bool isEnabled) {
    return onPhone<bool>(m_phone, [isEnabled](Phone& phone) { return phone.setAutoGainControl(isEnabled); });
}

void Phone::API::fire_devicesRefreshed() {
    fireEvent("devicesRefreshed", VariantList());
}

void Phone::API::fire_activeDeviceChanged(const std::string& type) {
    // The event carries one argument, the device type.
    fireEvent("activeDeviceChanged", VariantList{Variant(type)});
}

} // namespace API
} // namespace W4

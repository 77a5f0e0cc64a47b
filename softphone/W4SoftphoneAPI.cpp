/*
 * Implements the root "softphone" object. init() makes the single instance, registers it in the
 * object registry and binds its properties and methods; destroy() stops the shared Downloader
 * before dropping that instance. createPhone checks its options through syncWork, finds the
 * engine's environment by lowercased name, activates it when needed and answers the phone's API
 * object; on failure it records the status for the "error" property. download checks url and
 * version, then starts the Downloader with callbacks that fire progress and finish events through
 * the same syncWork path. switchTo accepts only an installed, runnable version and sends the exit
 * notice naming it after a one-second pause.
 */
#include "W4SoftphoneAPI.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <list>
#include <thread>

#include <boost/make_shared.hpp>

#include "W4AutoUpdate.h"
#include "W4Downloader.h"
#include "W4EnvironmentManager.h"
#include "W4ExitSignal.h"
#include "W4Log.h"
#include "W4Logger.h"
#include "W4MainLoop.h"
#include "W4PhoneManager.h"
#include "W4Platform.h"
#include "W4Util.h"
#include "W4Version.h"

namespace W4 {
namespace Softphone {

namespace {

// The single instance: init() creates it and destroy() drops this reference to it.
boost::shared_ptr<API> api;

} // namespace

void init() {
    W4_TRACE_STATIC("");
    // A repeated init() keeps the existing instance, so registration happens once.
    if (api)
        return;
    api = boost::make_shared<API>();
    // registerSelf relies on shared_from_this, so it can run only after make_shared owns the
    // object.
    api->registerSelf();
    api->registerMethods();
}

void destroy() {
    W4_TRACE_STATIC("");
    // A running update transfer is aborted and reports nothing more: its
    // reports would wait on the main event loop, which stops next.
    Util::Singleton<Downloader>::shared()->shutdown();
    // When this is the last owner, the BaseAPI destructor removes the object's registry entry.
    api.reset();
}

API::API() {
    W4_TRACE_ENTRY("");
}

void API::registerMethods() {
    registerProperty("version", &API::version);
    registerProperty("capabilities", &API::capabilities);
    registerProperty("error", &API::error);
    registerMethod("createPhone", &API::createPhone);
    registerMethod("download", &API::download);
    registerMethod("switchTo", &API::switchTo);
    registerMethod("setLogLevel", &API::setLogLevel);
}

std::string API::version() const {
    W4_TRACE_ENTRY("");
    return SoftphoneVersion;
}

VariantList API::capabilities() const {
    W4_TRACE_ENTRY("");
    return VariantList{Variant(std::string("crypto"))};
}

JsError API::error() const {
    W4_TRACE_ENTRY("m_last_result = " << m_last_result);
    // This is the status createPhone last recorded as a failure.
    return m_last_result.error();
}

Variant API::createPhone(const VariantMap& options) {
    W4_TRACE_ENTRY("");
    const auto contextId = Util::getFieldAs<std::string>(options, "contextId");
    const auto engine = Util::getFieldAs<std::string>(options, "engine");
    const auto version = Util::getFieldAs<std::string>(options, "version");
    const auto browser = Util::getFieldAs<std::string>(options, "browser");
    const auto date = Util::getFieldAs<std::string>(options, "date");
    W4_LOG_INFO("Browser: " << browser.value_or("unknown") << " Localtime: " << date.value_or("unknown"));

    Variant answer;
    // The checks run inside syncWork, and this call waits for them; answer is captured by
    // reference and stays empty on any failure.
    syncWork<void>([&] {
        Status status;
        if (!version)
            status = Status(Status::MandatoryParametersAbsent, "version is not specified");
        // The check runs only when the variable is set and differs from the built version. With
        // expected "1.2.0", built "1.3.0" and client "1.2.0", the result is VersionMismatch. A
        // client asking "1.4.0" only gets a warning.
        const char* expected = std::getenv("__W4_EXPECTED_SOFTPHONE_VERSION");
        if (expected && status.isSuccess() && std::string(expected) != SoftphoneVersion) {
            if (version && *version == expected)
                status = Status(Status::VersionMismatch, std::string("Malformed softphone package: expected version ") +
                                                             expected + ", actual " + SoftphoneVersion);
            if (version && *version != SoftphoneVersion)
                W4_LOG_WARN("Another version expected on client side. Current version " << SoftphoneVersion
                                                                                         << ", requested " << *version);
        }
        // This check does not test isSuccess first, so a missing or empty context id replaces any
        // earlier status.
        if (!contextId || contextId->empty())
            status = Status(Status::ContextIdNotSpecified);
        if (status.isSuccess() && !engine)
            status = Status(Status::MandatoryParametersAbsent, "engine is not specified");
        EnvironmentManager::Environment environment;
        if (status.isSuccess()) {
            std::string name = *engine;
            // Lowercased byte by byte, so "WebRTC" becomes "webrtc"; the unsigned char cast keeps
            // tolower defined for bytes above 127.
            std::transform(name.begin(), name.end(), name.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
            const Result<EnvironmentManager::Environment> found =
                Util::Singleton<EnvironmentManager>::shared()->environment(name);
            status = found.status();
            if (status.isSuccess())
                environment = found.get();
        }
        // An inactive environment is activated with engineOptions, or with an empty map when that
        // field is absent; if it is still inactive, the status becomes EngineNotInitialized.
        if (status.isSuccess() && !environment.isActive()) {
            environment.activate(Util::getFieldAs<VariantMap>(options, "engineOptions").value_or(VariantMap()));
            if (!environment.isActive())
                status = Status(Status::EngineNotInitialized);
        }
        if (status.isSuccess()) {
            // Success returns here, before m_last_result is touched, so a later success never
            // clears an earlier failure.
            answer = BaseAPIPtr(environment.m_phoneManager->phone(*contextId)->api());
            return;
        }
        if (status.details().empty())
            W4_LOG_ERROR(status.what());
        else
            W4_LOG_ERROR(status.what() << ": " << status.details());
        // This is what the "error" property reports afterwards.
        m_last_result = status;
    });
    return answer;
}

Variant API::download(const VariantMap& options) {
    const auto url = Util::getFieldAs<std::string>(options, "url");
    const auto version = Util::getFieldAs<std::string>(options, "version");
    W4_TRACE_ENTRY("url = " << Downloader::maskedUrl(url.value_or("")) << ", version = " << version.value_or(""));

    Status status;
    // Presence is tested by key rather than through getFieldAs, so a version key that getFieldAs
    // yields nothing for gets the form error, not "not specified".
    const bool versionGiven = options.count("version") != 0;
    if (!url && !versionGiven)
        status = Status(Status::MandatoryParametersAbsent, "url and version are not specified");
    else if (!url)
        status = Status(Status::MandatoryParametersAbsent, "url is not specified");
    else if (!versionGiven)
        status = Status(Status::MandatoryParametersAbsent, "version is not specified");
    // The version names a directory under the bin directory and reaches
    // command lines: only an installed version's form is taken. The text is
    // not repeated, for it may be as long as a frame.
    else if (!version || !Downloader::isVersionName(*version))
        status = Status(Status::Failure, "version is not three numbers separated by dots, such as 1.4090.0");
    // The supervisor runs the newest version by its number: a version that it
    // cannot order would be installed and never run.
    else if (!AutoUpdate::isOrderableVersion(*version))
        status = Status(Status::Failure, "version " + *version + " has a part above 65535");

    if (status.isSuccess()) {
        // The package file name is joined to url with a slash, so a url that already ends in one
        // produces a double slash.
        const std::string address = *url + "/" + Platform::autoUpdatePackName();
        // Each callback holds a shared pointer to this object, which keeps it alive for as long as
        // the Downloader may still call them.
        const boost::shared_ptr<API> self = boost::static_pointer_cast<API>(shared_from_this());
        auto progress = [self](unsigned long long received, unsigned long long total) {
            self->fireOnMainLoop("downloadProgress", VariantList{Variant(received), Variant(total)});
        };
        auto finish = [self](std::string error, std::string finishedVersion) {
            self->fireOnMainLoop("downloadFinished", VariantList{Variant(error), Variant(finishedVersion)});
        };
        // A request while another transfer runs is refused with an error
        // answer, so that the client knows no events will follow for it.
        if (!Util::Singleton<Downloader>::shared()->start(address, *version, progress, finish))
            status = Status(Status::Failure, "another download is in progress");
    }

    // Success answers an empty Variant; failure answers the status's error map.
    if (status.isSuccess())
        return Variant();
    return Variant(*status.error());
}

void API::fireOnMainLoop(const std::string& name, const VariantList& data) {
    // name and data are copied into the closure, since the event is written on the main loop while
    // this thread waits.
    syncWork<void>([this, name, data] { fireEvent(name, data); });
}

bool API::switchTo(std::string version) {
    W4_TRACE_ENTRY("version = " << version);
    // Anything but an installed version's form is not looked for at all.
    if (!Downloader::isVersionName(version))
        return false;
    // The version must appear among the applications installed in the bin directory; otherwise
    // false is returned and nothing is sent.
    const std::list<std::string> installed = AutoUpdate::findInstalledApplications(Util::binDirectory().string());
    if (std::find(installed.begin(), installed.end(), version) == installed.end())
        return false;
    // The supervisor starts only a version the installer would leave in
    // place (a directory of its own, both programs executable), and ignores
    // the further notices of this start: one it would refuse is refused here.
    if (!AutoUpdate::isInstalledVersion(Util::binDirectory() / version)) {
        W4_LOG_WARN("Not switching to " << version << ": it is a link, or a program in it is missing or cannot be run");
        return false;
    }
    // join makes switchTo wait for the one-second sleep and the send, so true comes back only
    // after both. Exceptions from either are caught inside the thread and never reach the caller.
    std::thread task([version] {
        try {
            std::this_thread::sleep_for(std::chrono::nanoseconds(1000000000));
            Util::Singleton<ExitSignal>::shared()->send(version);
        } catch (...) {
        }
    });
    task.join();
    return true;
}

bool API::setLogLevel(const VariantMap& levels) {
    W4_TRACE_ENTRY("");
    bool result = true;
    // Each level is set only when it is given. The event setter runs even after the file setter
    // failed, because it is evaluated before result, and a failure of either one makes the answer
    // false.
    if (const auto file = Util::getFieldAs<std::string>(levels, "file"))
        result = Logger::setFileLogLevel(*file);
    if (const auto event = Util::getFieldAs<std::string>(levels, "event"))
        result = Logger::setEventLogLevel(*event) && result;
    return result;
}

} // namespace Softphone
} // namespace W4

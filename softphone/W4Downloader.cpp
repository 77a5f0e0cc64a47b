#include "W4Downloader.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <list>
#include <regex>
#include <thread>

#include <boost/filesystem.hpp>

#include "W4AutoUpdate.h"
#include "W4CurlLibrary.h"
#include "W4Log.h"
#include "W4Platform.h"
#include "W4ScratchPath.h"
#include "W4Util.h"
#include "W4Version.h"

namespace fs = boost::filesystem;

namespace W4 {

namespace {

// How many versions pruning keeps besides the running one.
const size_t KeptVersions = 5;

// How long shut-down waits for an aborted transfer to wind up.
const std::chrono::seconds ShutdownWait(5);

// The package becomes code that the supervisor runs: the request and every
// redirect may use only these protocols.
const char* const AllowedProtocols = "http,https";

// A transfer slower than SlowestBytesPerSecond on average over this long ends
// as failed, so that a stalled or trickling server cannot hold the
// downloader busy.
const long StallSeconds = 60;

// 1 KB/s: an update package of some 100 MB would take more than a day at
// this pace, and even a dial-up line carries several times as much, so no
// real network is refused while a server that trickles a few bytes a
// second is.
const long SlowestBytesPerSecond = 1024;

// The temporary downloads' names begin with this.
const char* const DownloadPrefix = "w4-download-";

// The stall bound. W4_TEST_DOWNLOAD_STALL_SECONDS is for tests only: a
// positive number of seconds up to the product's bound replaces it, so that
// tests need not wait a minute for a stalled server.
long stallSeconds() {
    if (const char* value = std::getenv("W4_TEST_DOWNLOAD_STALL_SECONDS")) {
        const long seconds = std::strtol(value, nullptr, 10);
        if (seconds > 0 && seconds <= StallSeconds)
            return seconds;
    }
    return StallSeconds;
}

const char* const UnpackFailed = "unable to unpack downloaded package";

} // namespace

// Where the received body goes: the file, with what was written counted
// against the room the temporary directory had at the start.
struct Downloader::Sink {
    std::FILE* file;
    uint64_t room;
    uint64_t written;
    bool full;
};

Downloader::Downloader() : m_busy(false), m_binDir(Util::binDirectory().string()), m_stopping(false) {
    W4_TRACE_ENTRY("m_binDir = " << m_binDir);
}

bool Downloader::isVersionName(const std::string& text) {
    static const std::regex version(R"([0-9]+\.[0-9]+\.[0-9]+)");
    return std::regex_match(text, version);
}

std::string Downloader::maskedUrl(const std::string& url) {
    const size_t scheme = url.find("://");
    const size_t authorityBegin = scheme == std::string::npos ? 0 : scheme + 3;
    const size_t authorityEnd = url.find_first_of("/?#", authorityBegin);
    const std::string authority = url.substr(authorityBegin, authorityEnd == std::string::npos
                                                                 ? std::string::npos
                                                                 : authorityEnd - authorityBegin);
    const size_t at = authority.rfind('@');
    if (at == std::string::npos)
        return url;
    return url.substr(0, authorityBegin) + "***" + url.substr(authorityBegin + at);
}

bool Downloader::start(const std::string& url, const std::string& version, ProgressCallback progress,
                       FinishCallback finish) {
    W4_TRACE_ENTRY("url = " << maskedUrl(url) << ", version = " << version);
    // Busy first: a listing while a transfer unpacks must not meet its version.
    if (m_stopping)
        return false;
    bool idle = false;
    if (!m_busy.compare_exchange_strong(idle, true))
        return false;

    const std::list<std::string> installed = AutoUpdate::findInstalledApplications(m_binDir);
    for (const std::string& name : installed)
        if (name == version) {
            m_busy = false;
            finish(std::string(), version);
            return true;
        }

    m_progress = std::move(progress);
    m_finish = std::move(finish);
    {
        std::lock_guard<std::mutex> lock(m_threadsMutex);
        ++m_threads;
    }
    std::thread(download_thread, shared_from_this(), url, m_binDir, version).detach();
    return true;
}

void Downloader::shutdown() {
    W4_TRACE_ENTRY("");
    m_stopping = true;
    std::unique_lock<std::mutex> lock(m_threadsMutex);
    if (!m_threadsEnded.wait_for(lock, ShutdownWait, [this] { return m_threads == 0; }))
        W4_LOG_ERROR("The update download did not stop in time");
}

void Downloader::download_thread(boost::shared_ptr<Downloader> downloader, std::string url, std::string targetDir,
                                 std::string version) {
    W4_TRACE_STATIC("url = " << maskedUrl(url) << ", targetDir = " << targetDir << ", version = " << version);
    std::string error;

    // What transfers and installs of processes that ended left behind.
    const fs::path tempDir = Platform::tempDirectory();
    AutoUpdate::removeAbandoned(tempDir, DownloadPrefix, AutoUpdate::RegularFiles);
    AutoUpdate::removeLeftovers(fs::path(targetDir));

    const CurlLibrary* lib = CurlLibrary::get();
    CURL* curl = lib ? lib->easy_init() : nullptr;
    if (!curl)
        error = "unable to initialize curl";

    // Held until the package is installed, so that no other process takes
    // it for a leftover.
    AutoUpdate::ScratchPath temp = AutoUpdate::ScratchPath::create(tempDir, DownloadPrefix,
                                                                   AutoUpdate::ScratchPath::File);
    const fs::path tempPath = temp.path();
    // The temporary directory is often in memory and shared with every other
    // program: a download leaves a spare of its free space to them.
    Sink sink{nullptr, AutoUpdate::roomFor(tempDir), 0, false};
    if (error.empty()) {
        if (!temp.empty())
            sink.file = std::fopen(tempPath.c_str(), "wb");
        if (!sink.file)
            error = "unable to create temporary file";
        else if (sink.room == 0)
            error = "the temporary directory has no room for the package";
    }

    if (error.empty()) {
        // The first transfer of the process writes the session's certificate bundle.
        static const std::string cafile = Util::CAListFile().string();
        W4_LOG_INFO("downloading of " << maskedUrl(url) << " to " << tempPath << ", at most " << sink.room
                                      << " bytes");

        lib->easy_setopt(curl, CURLOPT_URL, url.c_str());
        lib->easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
        lib->easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
        lib->easy_setopt(curl, CURLOPT_PROTOCOLS_STR, AllowedProtocols);
        lib->easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, AllowedProtocols);
        // The server's certificate chain and host name are verified against
        // the session's certificate bundle.
        lib->easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
        lib->easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
        lib->easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 60L);
        // Slower than the floor over the stall bound ends the transfer.
        lib->easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, SlowestBytesPerSecond);
        lib->easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, stallSeconds());
        // An announced size beyond the room is refused before any byte is
        // written; a body without one is counted by write_data.
        const uint64_t largest = static_cast<uint64_t>(std::numeric_limits<curl_off_t>::max());
        lib->easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(std::min(sink.room, largest)));
        lib->easy_setopt(curl, CURLOPT_TCP_KEEPALIVE, 1L);
        lib->easy_setopt(curl, CURLOPT_TCP_KEEPIDLE, 10L);
        lib->easy_setopt(curl, CURLOPT_TCP_KEEPINTVL, 5L);
        lib->easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
        // The transfer runs beside other threads: no signals for timeouts.
        lib->easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);

        // Verification always needs the bundle, whatever libcurl's version.
        W4_LOG_INFO("Is CA file needed? yes");
        lib->easy_setopt(curl, CURLOPT_CAINFO, cafile.c_str());

        lib->easy_setopt(curl, CURLOPT_WRITEFUNCTION, write_data);
        lib->easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
        lib->easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, progress_callback);
        lib->easy_setopt(curl, CURLOPT_XFERINFODATA, downloader.get());

        const CURLcode result = lib->easy_perform(curl);
        if (sink.full || result == CURLE_FILESIZE_EXCEEDED) {
            W4_LOG_ERROR("The package from " << maskedUrl(url) << " is larger than the " << sink.room
                                             << " bytes that " << tempDir << " has room for");
            error = "the package is larger than the " + std::to_string(sink.room) +
                    " bytes that the temporary directory has room for";
        } else if (result != CURLE_OK) {
            long responseCode = 0;
            lib->easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &responseCode);
            error = std::string(lib->easy_strerror(result)) + " (HTTP CODE: " + std::to_string(responseCode) + ")";
        }
    }
    if (curl)
        lib->easy_cleanup(curl);
    if (sink.file && std::fclose(sink.file) != 0 && error.empty())
        error = "unable to write temporary file";

    if (error.empty()) {
        // The package is refused unless it becomes a whole, valid version
        // that holds its programs; the reason goes to the client.
        std::string refusal;
        if (!AutoUpdate::install(tempPath, fs::path(targetDir), version, refusal))
            error = refusal.empty() ? std::string(UnpackFailed) : std::string(UnpackFailed) + ": " + refusal;
    }
    if (error.empty()) {
        try {
            downloader->removeOldInstalledApplications();
        } catch (const std::exception& e) {
            // A version directory that vanished while being listed.
            W4_LOG_ERROR("unable to remove old versions: " << e.what());
        }
        // Success is reported only for a version that is still there and
        // valid once the old ones are gone.
        if (!AutoUpdate::isValidApplication(version))
            error = std::string(UnpackFailed) + ": the new version did not pass its check";
    }

    if (!tempPath.empty()) {
        boost::system::error_code ignored;
        fs::remove(tempPath, ignored);
    }
    // The lock's descriptor keeps the removed file's space until it closes:
    // free before the report, so that the next download finds the room.
    temp = AutoUpdate::ScratchPath();
    downloader->onFinish(error, version);

    {
        std::lock_guard<std::mutex> lock(downloader->m_threadsMutex);
        --downloader->m_threads;
    }
    downloader->m_threadsEnded.notify_all();
}

size_t Downloader::write_data(void* data, size_t size, size_t count, void* sinkData) {
    Sink* sink = static_cast<Sink*>(sinkData);
    const uint64_t bytes = static_cast<uint64_t>(size) * count;
    if (bytes > sink->room - sink->written) {
        // Anything but the full count makes libcurl end the transfer.
        sink->full = true;
        return 0;
    }
    const size_t written = std::fwrite(data, 1, bytes, sink->file);
    sink->written += written;
    return written;
}

int Downloader::progress_callback(void* downloader, curl_off_t total, curl_off_t now, curl_off_t, curl_off_t) {
    Downloader* self = static_cast<Downloader*>(downloader);
    self->onProgress(static_cast<unsigned long long>(now), static_cast<unsigned long long>(total));
    // A non-zero answer makes libcurl abort the transfer.
    return self->m_stopping ? 1 : 0;
}

void Downloader::onProgress(unsigned long long downloaded, unsigned long long total) {
    static std::time_t lastTime = -1;
    const std::time_t now = std::time(nullptr);
    const bool finished = total != 0 && downloaded == total;
    if (!finished && now <= lastTime + 1)
        return;
    lastTime = now;
    if (m_stopping)
        return;
    try {
        m_progress(downloaded, total);
    } catch (const std::exception& e) {
        W4_LOG_ERROR("Unable to report download progress: " << e.what());
    } catch (...) {
        W4_LOG_ERROR("Unable to report download progress");
    }
}

void Downloader::onFinish(const std::string& error, const std::string& version) {
    W4_TRACE_ENTRY("error = " << error << ", version = " << version);
    FinishCallback finish;
    finish.swap(m_finish);
    m_progress = ProgressCallback();
    // Idle before the report goes out, so that a client may start the next
    // download as soon as it hears that this one finished.
    m_busy = false;
    if (m_stopping)
        return;
    try {
        finish(error, version);
    } catch (const std::exception& e) {
        W4_LOG_ERROR("Unable to report the end of the download: " << e.what());
    } catch (...) {
        W4_LOG_ERROR("Unable to report the end of the download");
    }
}

uint32_t Downloader::removeOldInstalledApplications() const {
    W4_TRACE_ENTRY("");
    std::list<std::string> installed = AutoUpdate::findInstalledApplications<std::time_t>(
        m_binDir, AutoUpdate::sortByLastWriteTime);
    // The running version is never removed, however old it is.
    installed.remove(SoftphoneVersion);
    uint32_t removed = 0;
    while (installed.size() > KeptVersions) {
        const std::string name = installed.front();
        installed.pop_front();
        boost::system::error_code error;
        fs::remove_all(fs::path(m_binDir) / name, error);
        if (error)
            W4_LOG_ERROR("unable to remove " << name << " version: " << error.message());
        error.clear();
        fs::remove_all(Util::baseLogsDirectory() / name, error);
        if (error)
            W4_LOG_ERROR("unable to remove logs of " << name << " version: " << error.message());
        ++removed;
    }
    return removed;
}

} // namespace W4

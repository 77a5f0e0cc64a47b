#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>

#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>

#include <curl/curl.h>

namespace W4 {

// Fetches an update package over HTTP or HTTPS, unpacks it into a version
// directory under the bin directory and keeps the five most recently written
// versions besides the running one. One transfer at a time, on a thread of
// its own; progress and outcome go to the caller's functions on that thread.
// A process-wide singleton (Util::Singleton<Downloader>).
class Downloader : public boost::enable_shared_from_this<Downloader> {
public:
    // (bytes received so far, total bytes; 0 while unknown)
    typedef std::function<void(unsigned long long, unsigned long long)> ProgressCallback;
    // (error text, empty on success; version)
    typedef std::function<void(std::string, std::string)> FinishCallback;

    Downloader();

    // Starts the transfer of url into the version's directory. Answers false,
    // calling neither function, when a transfer is already running or the
    // downloader has been shut down, before looking at any version. An
    // installed version is then reported finished at once, on the caller's
    // thread. True otherwise. The package is unpacked beside the versions and
    // renamed into place whole (AutoUpdate::install), only when it passes
    // every check of the installer. A transfer slower than 1 KB/s over a
    // minute fails, and so does a package larger than the temporary
    // directory has room for (announced or as received). Each transfer first
    // removes what transfers and installs of ended processes left behind.
    bool start(const std::string& url, const std::string& version, ProgressCallback progress,
               FinishCallback finish);

    // Aborts a running transfer without reporting it and waits a little for
    // its thread to end; later requests are refused. For shut-down.
    void shutdown();

    // Removes the oldest version directories (and their log directories)
    // until five remain besides the running version; answers how many went.
    uint32_t removeOldInstalledApplications() const;

    // The form of an installed version's name: digits "." digits "." digits.
    static bool isVersionName(const std::string& text);
    // The url with any user-info ("user:password@") masked, for log lines.
    static std::string maskedUrl(const std::string& url);

private:
    struct Sink;

    static void download_thread(boost::shared_ptr<Downloader> downloader, std::string url, std::string targetDir,
                                std::string version);
    void onProgress(unsigned long long downloaded, unsigned long long total);
    void onFinish(const std::string& error, const std::string& version);

    // sink is the transfer's Sink (in the source file).
    static size_t write_data(void* data, size_t size, size_t count, void* sink);
    static int progress_callback(void* downloader, curl_off_t total, curl_off_t now, curl_off_t uploadTotal,
                                 curl_off_t uploadNow);

    std::atomic<bool> m_busy;
    std::string m_binDir;
    ProgressCallback m_progress;
    FinishCallback m_finish;

    // Set by shutdown(): the transfer is aborted and its reports dropped.
    std::atomic<bool> m_stopping;
    // Transfer threads still running, for shutdown() to wait on.
    std::mutex m_threadsMutex;
    std::condition_variable m_threadsEnded;
    uint32_t m_threads = 0;
};

} // namespace W4

#include "W4CurlLibrary.h"

#include <mutex>

#include <dlfcn.h>

#include "W4Log.h"

namespace W4 {

namespace {

// The run-time name of the libcurl that the service is built against.
const char* const LibraryName = "libcurl.so.4";

template <typename F>
bool resolve(void* handle, const char* name, F& entry) {
    entry = reinterpret_cast<F>(::dlsym(handle, name));
    if (!entry)
        W4_LOG_ERROR("libcurl has no " << name);
    return entry != nullptr;
}

} // namespace

bool CurlLibrary::load() {
    void* handle = ::dlopen(LibraryName, RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* error = ::dlerror();
        W4_LOG_ERROR("Unable to load " << LibraryName << ": " << (error ? error : "unknown error"));
        return false;
    }
    W4_LOG_INFO("Loaded " << LibraryName);
    const bool complete = resolve(handle, "curl_easy_init", easy_init) &
                          resolve(handle, "curl_easy_setopt", easy_setopt) &
                          resolve(handle, "curl_easy_perform", easy_perform) &
                          resolve(handle, "curl_easy_getinfo", easy_getinfo) &
                          resolve(handle, "curl_easy_strerror", easy_strerror) &
                          resolve(handle, "curl_easy_cleanup", easy_cleanup);
    // A partial library is never used; the handle stays open, as a loaded
    // library would.
    return complete;
}

const CurlLibrary* CurlLibrary::get() {
    static std::once_flag once;
    static CurlLibrary* library = nullptr;
    std::call_once(once, [] {
        static CurlLibrary loaded;
        if (loaded.load())
            library = &loaded;
    });
    return library;
}

} // namespace W4

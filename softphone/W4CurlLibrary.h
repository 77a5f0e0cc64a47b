#pragma once

#include <curl/curl.h>

namespace W4 {

// libcurl, loaded the first time a transfer needs it rather than with the
// process: the library and the dozens it pulls in (TLS, LDAP, Kerberos, SSH,
// ...) stay out of the service's memory until an update is downloaded.
// The entry points keep libcurl's own signatures.
class CurlLibrary {
public:
    // The loaded library, or null when it cannot be loaded or lacks one of
    // the entry points (logged once). Loads it on the first call; safe from
    // any thread. The library stays loaded until the process ends.
    static const CurlLibrary* get();

    CURL* (*easy_init)();
    CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
    CURLcode (*easy_perform)(CURL*);
    CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
    const char* (*easy_strerror)(CURLcode);
    void (*easy_cleanup)(CURL*);

private:
    CurlLibrary() = default;
    bool load();
};

} // namespace W4

/*
 * Keeps one process-wide NSS context open from open() until close(), behind one mutex, so any
 * thread may call them. Opening again keeps the first context, and closing when none is open does
 * nothing.
 */
#include "W4PJSIPCryptoContext.h"

#include <mutex>

#include <nss.h>

#include "W4Log.h"

namespace W4 {

namespace {

std::mutex g_mutex;
NSSInitContext* g_context = nullptr;

} // namespace

bool PJSIPCryptoContext::open() {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_context)
        return true;
    // The same flags as libsrtp's own contexts: no databases, read-only, no
    // root certificates.
    g_context = NSS_InitContext("", "", "", "", nullptr,
                                NSS_INIT_READONLY | NSS_INIT_NOCERTDB | NSS_INIT_NOMODDB | NSS_INIT_FORCEOPEN |
                                    NSS_INIT_NOROOTINIT | NSS_INIT_OPTIMIZESPACE);
    if (!g_context)
        W4_LOG_WARN("The SRTP crypto library could not be kept initialised");
    return g_context != nullptr;
}

void PJSIPCryptoContext::close() {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!g_context)
        return;
    if (NSS_ShutdownContext(g_context) != SECSuccess)
        W4_LOG_WARN("The SRTP crypto library's context did not shut down cleanly");
    // The pointer is cleared even when the shutdown reports failure, so isOpen() turns false and a
    // later open() asks NSS for a new context.
    g_context = nullptr;
}

bool PJSIPCryptoContext::isOpen() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_context != nullptr;
}

} // namespace W4

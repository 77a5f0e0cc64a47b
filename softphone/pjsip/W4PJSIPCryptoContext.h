// The crypto library under pjmedia's SRTP (Debian's libsrtp2 is built over
// NSS), kept initialised while the pjsip engine runs.
//
// libsrtp opens an NSS context for every cipher it allocates and shuts it
// down when the cipher goes. With no other context open, each of those
// loads NSS's soft token and its libraries again and unloads them after:
// pjmedia's start-up self-tests alone did that a dozen times, some 10 ms each,
// on the way from "createPhone" to the first REGISTER, and every SRTP call
// paid it again. One context of our own, held from before pjsua starts until
// after it is destroyed, keeps NSS loaded, so libsrtp's contexts only count.
#pragma once

namespace W4 {

class PJSIPCryptoContext {
public:
    // Opens the context unless it is open; false when NSS refused it (libsrtp
    // then works as it did, only slower).
    static bool open();
    // Closes the context; nothing when it is not open.
    static void close();
    static bool isOpen();
};

} // namespace W4

// The crypto library under libsrtp stays initialised while the engine's
// context is open, however often libsrtp's ciphers open and close their own.

#include "W4PJSIPCryptoContext.h"

#include <gtest/gtest.h>
#include <nss.h>
#include <srtp2/srtp.h>

#include <cstring>

TEST(PJSIPCryptoContext, KeepsNssUpWhileSrtpCiphersComeAndGo) {
    ASSERT_FALSE(NSS_IsInitialized()) << "nothing else in this process may hold NSS";
    // Without the context, libsrtp's start-up self-tests leave NSS shut down
    // again: every later cipher loads it anew.
    ASSERT_EQ(srtp_err_status_ok, srtp_init());
    srtp_shutdown();
    const bool nssDownAfterSrtp = !NSS_IsInitialized();

    ASSERT_TRUE(W4::PJSIPCryptoContext::open());
    EXPECT_TRUE(W4::PJSIPCryptoContext::open()); // already open: nothing more
    EXPECT_TRUE(W4::PJSIPCryptoContext::isOpen());
    ASSERT_EQ(srtp_err_status_ok, srtp_init()); // allocates and frees each cipher in its self-tests
    EXPECT_TRUE(NSS_IsInitialized());

    // A session allocates ciphers and frees them again.
    srtp_policy_t policy;
    std::memset(&policy, 0, sizeof policy);
    srtp_crypto_policy_set_rtp_default(&policy.rtp);
    srtp_crypto_policy_set_rtcp_default(&policy.rtcp);
    unsigned char key[SRTP_MAX_KEY_LEN] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                                           17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30};
    policy.key = key;
    policy.ssrc.type = ssrc_any_outbound;
    srtp_t session = nullptr;
    ASSERT_EQ(srtp_err_status_ok, srtp_create(&session, &policy));
    EXPECT_EQ(srtp_err_status_ok, srtp_dealloc(session));
    srtp_shutdown();
    EXPECT_TRUE(NSS_IsInitialized());

    W4::PJSIPCryptoContext::close();
    EXPECT_FALSE(W4::PJSIPCryptoContext::isOpen());
    if (nssDownAfterSrtp) {
        EXPECT_FALSE(NSS_IsInitialized()) << "the context was the last holder";
    }
    W4::PJSIPCryptoContext::close(); // closed already: nothing happens
}

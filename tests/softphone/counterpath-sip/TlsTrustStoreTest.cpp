// A TLS registrar while the service's trust store holds no certificate (the
// file SSL_CERT_FILE names is empty, so the CA list the engines load is
// empty too and cannot be loaded): each register fails with an error in the
// account's `error`, and the service lives on, also through a second
// register. On both engines, which both set up TLS through pjlib.

#include "W4PJSIPServiceFixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace {

// A TCP listener on a free loopback port that takes connections into its
// backlog and never answers them.
class SilentListener {
public:
    SilentListener() {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof local;
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ok = m_fd >= 0 && ::bind(m_fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0 &&
             ::listen(m_fd, 16) == 0 && ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&local), &length) == 0;
        port = ntohs(local.sin_port);
    }
    ~SilentListener() {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    bool ok = false;
    unsigned port = 0;

private:
    int m_fd = -1;
};

class EmptyTrustStore : public ::testing::TestWithParam<const char*> {};

TEST_P(EmptyTrustStore, TlsRegisterFailsWithAnErrorAndTheServiceLivesOn) {
    SilentListener registrar;
    ASSERT_TRUE(registrar.ok);
    // The fixture's trust store is an empty file.
    W4Test::PJSIPService service;
    ASSERT_EQ(W4Test::Ready, service.ready);
    const std::string phone = W4Test::FakeEngineService::unquoted(service.post(
        "softphone", "createPhone",
        R"({"contextId":"c1","engine":")" + std::string(GetParam()) + R"(","version":"1.4090.0"})"));
    ASSERT_NE("null", phone);
    const std::string account =
        service.account(phone, "alice", "secret", "127.0.0.1:" + std::to_string(registrar.port), "tls");
    ASSERT_NE("null", account);
    for (int attempt = 0; attempt < 2; ++attempt) {
        ASSERT_EQ("true", service.post(account, "register")) << attempt << service.logText();
        ASSERT_TRUE(service.waitState(account, "unregistered", 45s)) << attempt << service.logText();
        // OpenSSL's reason that the CA list could not be loaded.
        const std::string error = service.get(account, "error");
        EXPECT_NE(std::string::npos, error.find(R"("what":"Registration is failed")")) << attempt << error;
        EXPECT_NE(std::string::npos, error.find("certificate")) << attempt << error;
    }
    EXPECT_EQ(0, service.stop()) << service.logText();
}

INSTANTIATE_TEST_SUITE_P(Engines, EmptyTrustStore, ::testing::Values("pjsip", "counterpath"));

} // namespace

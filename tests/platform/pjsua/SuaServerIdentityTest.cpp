// The TLS server identity check on a real TLS connection: pjsua connects to
// its own TLS listener, whose certificate comes from a CA the test makes.
#include "W4ResolveTestSupport.h"

#include <W4TestSupport.h>

#include <cstdlib>

using namespace W4Test;

namespace {

// Log lines from pjsip's TLS transport start with this sender and a space; the test keeps those
// whose text follows with "comparing ", and cuts off the sender and space before comparing them
// with a case's expected lines.
const std::string TlsSender = "sip_transport_tls.c";
// Expected exactly once, at level 1, and only in the wildcard case; every other case expects it
// not at all.
const std::string WildcardWarning =
    "RFC 5922 (section 7.2) does not allow TLS wildcard certificates. Advise your SIP provider, please!";

// A CA made with openssl in the test's directory.
class TestCa {
public:
    // Writes a self-signed CA certificate "<name>.crt" and its unencrypted P-256 key "<name>.key"
    // into the directory; the directory is held by reference, so the TempDir must outlive this
    // object.
    TestCa(const TempDir& dir, const std::string& name) : m_dir(dir), m_name(name)
    {
        run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
            " -keyout " + path(name + ".key") + " -out " + path(name + ".crt") + " -subj '/CN=" + name +
            " test CA' -addext 'basicConstraints=critical,CA:TRUE'"
            " -addext 'keyUsage=critical,keyCertSign,cRLSign'");
    }

    std::string certificate() const { return path(m_name + ".crt"); }

    // A server certificate and its key: "<name>.crt" and "<name>.key".
    void issue(const std::string& name, const std::string& commonName, const std::string& altNames) const
    {
        // Without alternative names no subjectAltName line is written, so the certificate carries
        // only its common name, as the commonNameWithoutAltNames case needs.
        std::string extensions = "basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth,clientAuth\n";
        if (!altNames.empty())
            extensions += "subjectAltName=" + altNames + "\n";
        writeFile(m_dir / (name + ".ext"), extensions);
        // A request with the given common name is made first, then signed by this CA's key with
        // the extensions file, giving "<name>.crt" beside "<name>.key".
        run("openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " +
            path(name + ".key") + " -out " + path(name + ".csr") + " -subj '/CN=" + commonName + "'");
        run("openssl x509 -req -days 2 -in " + path(name + ".csr") + " -CA " + certificate() + " -CAkey " +
            path(m_name + ".key") + " -CAcreateserial -out " + path(name + ".crt") + " -extfile " +
            path(name + ".ext"));
    }

    std::string path(const std::string& file) const { return (m_dir / file).string(); }

private:
    // Output is discarded; a non-zero exit fails the assertion and prints the command.
    static void run(const std::string& command)
    {
        ASSERT_EQ(0, std::system((command + " >/dev/null 2>&1").c_str())) << command;
    }

    const TempDir& m_dir;
    std::string m_name;
};

// One transport state change, as reported by pjsip; status is -1 when no state info came with it.
struct TransportReport {
    pjsip_transport_state state;
    pj_status_t status;
};
// The callback runs on pjsip's threads while the test reads the reports, hence the mutex around
// each access.
std::mutex g_reportsMutex;
std::vector<TransportReport> g_reports;

// Keeps only outgoing TLS transports, that is, pjsua's own connection to its listener, not the
// listener's side.
void onTransportState(pjsip_transport* transport, pjsip_transport_state state,
                      const pjsip_transport_state_info* info)
{
    if (transport->dir != PJSIP_TP_DIR_OUTGOING || transport->key.type != PJSIP_TRANSPORT_TLS)
        return;
    std::lock_guard<std::mutex> lock(g_reportsMutex);
    g_reports.push_back({state, info ? info->status : -1});
}

// Rejection shows up as an outgoing TLS transport disconnected with PJSIP_TLS_ECERTVERIF; any
// other disconnect does not count.
bool certificateFailureReported()
{
    std::lock_guard<std::mutex> lock(g_reportsMutex);
    for (const auto& report : g_reports)
        if (report.state == PJSIP_TP_STATE_DISCONNECTED && report.status == PJSIP_TLS_ECERTVERIF)
            return true;
    return false;
}

// trustedCa picks the CA that issues the server certificate while pjsua trusts only the "trusted"
// one; comparisons are the expected "comparing" lines in order, without the sender.
struct Case {
    const char* name;
    const char* commonName;
    const char* altNames;
    const char* target;
    bool trustedCa;
    bool accepted;
    std::vector<std::string> comparisons;
    bool wildcardWarning;
};

// Makes gtest print a case by its name alone.
void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class SuaServerIdentity : public ::testing::TestWithParam<Case> {
};

} // namespace

TEST_P(SuaServerIdentity, MatchesTheHostItConnectedToWithoutLookingNamesUp)
{
    const Case& c = GetParam();
    TempDir dir;
    TestCa trusted(dir, "trusted");
    TestCa other(dir, "other");
    (c.trustedCa ? trusted : other).issue("server", c.commonName, c.altNames);

    std::atomic<unsigned> lookups{0};
    std::vector<std::string> looked;
    std::mutex lookedMutex;
    PjsuaSetup setup;
    setup.lookup = [&](const std::string& host, W4::SuaResolver::Addresses& out) {
        ++lookups;
        {
            std::lock_guard<std::mutex> lock(lookedMutex);
            looked.push_back(host);
        }
        return W4::SuaResolver::systemLookup(host, out);
    };
    // pjsua's own TLS listener serves the issued certificate, and its CA list holds only the
    // trusted CA, so a certificate from "other" fails verification.
    setup.tlsCertificate = dir.str() + "/server.crt";
    setup.tlsKey = dir.str() + "/server.key";
    setup.tlsCaList = trusted.certificate();
    setup.callbacks.on_transport_state = &onTransportState;
    Pjsua pjsua(setup);
    ASSERT_NE(0u, pjsua.tlsPort());
    pjsua_acc_id acc = pjsua.addAccount(pjsua.tls());

    // Example: target "localhost" with tlsPort 5061 gives "sip:localhost:5061;transport=tls".
    std::string target = std::string("sip:") + c.target + ":" + std::to_string(pjsua.tlsPort()) + ";transport=tls";
    int code = pjsua.options(acc, target);

    PjLog& log = PjLog::shared();
    if (c.accepted) {
        EXPECT_EQ(200, code);
        EXPECT_FALSE(certificateFailureReported());
    } else {
        // A rejected connection must still end the request with some final code, never leave it at
        // 0.
        EXPECT_NE(200, code);
        EXPECT_NE(0, code);
        EXPECT_TRUE(certificateFailureReported());
    }
    std::vector<std::string> comparisons;
    for (const auto& line : log.lines())
        if (line.text.rfind(TlsSender + " comparing ", 0) == 0) {
            comparisons.push_back(line.text.substr(TlsSender.size() + 1));
            // Every comparison line is logged at level 3.
            EXPECT_EQ(3, line.level);
        }
    EXPECT_EQ(c.comparisons, comparisons);
    auto warnings = log.containing(WildcardWarning);
    EXPECT_EQ(c.wildcardWarning ? 1u : 0u, warnings.size());
    if (!warnings.empty()) {
        EXPECT_EQ(1, warnings[0].level);
    }
    // Certificate names are never looked up: only the target itself, when it is a name.
    std::lock_guard<std::mutex> lock(lookedMutex);
    // The only name ever looked up is the target; a name from the certificate would appear here
    // and fail.
    for (const auto& host : looked)
        EXPECT_EQ(c.target, host);
    // A literal address target must reach the TLS check without any lookup at all.
    if (std::string(c.target) == "127.0.0.1") {
        EXPECT_EQ(0u, lookups.load());
    }
    EXPECT_TRUE(log.containing("extended comparing").empty());
}

INSTANTIATE_TEST_SUITE_P(
    Certificates, SuaServerIdentity,
    ::testing::Values(
        Case{"dnsNameMatchesName", "server", "DNS:localhost", "localhost", true, true,
             {"comparing localhost and localhost"}, false},
        Case{"ipAddressMatchesAddress", "server", "IP:127.0.0.1", "127.0.0.1", true, true,
             {"comparing 127.0.0.1 and 127.0.0.1"}, false},
        Case{"nameDiffersOnlyInCase", "server", "DNS:LocalHost", "localhost", true, true,
             {"comparing localhost and LocalHost"}, false},
        Case{"sipsUriHostMatches", "server", "URI:sips:localhost", "localhost", true, true,
             {"comparing localhost and localhost"}, false},
        Case{"dnsNameDoesNotStandForItsAddress", "server", "DNS:localhost", "127.0.0.1", true, false, {}, false},
        Case{"addressWrittenAsDnsName", "server", "DNS:127.0.0.1", "127.0.0.1", true, false, {}, false},
        Case{"addressEntryIsNoName", "localhost", "IP:127.0.0.1", "localhost", true, false, {}, false},
        Case{"commonNameBesideOtherAltNames", "127.0.0.1", "DNS:other.example", "127.0.0.1", true, false, {},
             false},
        Case{"addressEntryAfterOtherKinds", "server", "DNS:127.0.0.1,URI:sip:127.0.0.1,IP:127.0.0.1", "127.0.0.1",
             true, true, {"comparing 127.0.0.1 and 127.0.0.1"}, false},
        Case{"commonNameWithoutAltNames", "127.0.0.1", "", "127.0.0.1", true, true,
             {"comparing 127.0.0.1 and 127.0.0.1"}, false},
        Case{"untrustedCa", "server", "DNS:localhost", "localhost", false, false,
             {"comparing localhost and localhost"}, false},
        Case{"wildcardNeverMatches", "*.localhost", "DNS:*.localhost", "localhost", true, false,
             {"comparing localhost and *.localhost"}, true}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// Names of the reference's kind only, in order: an address with iPAddress
// entries (as addresses, however written), a name with dNSName entries and
// the host of sip: and sips: URIs; the common name only without any
// alternative name.
TEST(SuaServerIdentityMatch, ComparesNamesOfTheReferencesKindOnly)
{
    // pjlib must run for its log; no SIP needed.
    Pjsua pjsua;
    using Entry = std::remove_reference_t<decltype(pj_ssl_cert_info{}.subj_alt_name.entry[0])>;
    // Builds an alternative-name entry whose name points at the string literal, so no copy is
    // made.
    auto entry = [](pj_ssl_cert_name_type type, const char* name) {
        Entry e{};
        e.type = type;
        e.name = pj_str(const_cast<char*>(name));
        return e;
    };
    // Mixed kinds in a fixed order; the expected comparison counts below depend on this order.
    std::vector<Entry> names = {
        entry(PJ_SSL_CERT_NAME_RFC822, "someone@example.test"), entry(PJ_SSL_CERT_NAME_URI, "https://example.test"),
        entry(PJ_SSL_CERT_NAME_URI, "SIP:uri.example.test"),    entry(PJ_SSL_CERT_NAME_DNS, "dns.example.test"),
        entry(PJ_SSL_CERT_NAME_DNS, "192.0.2.1"),               entry(PJ_SSL_CERT_NAME_URI, "sip:192.0.2.2"),
        entry(PJ_SSL_CERT_NAME_IP, "192.0.2.3"),                entry(PJ_SSL_CERT_NAME_IP, "2001:db8::1"),
    };
    struct Expect {
        const char* reference;
        bool withAltNames;
        bool matched;
        size_t comparisons;
    };
    const Expect cases[] = {
        {"uri.example.test", true, true, 1},
        {"DNS.example.TEST", true, true, 2},
        {"cn.example.test", true, false, 4},    // the common name, beside alternative names
        {"192.0.2.1", true, false, 2},          // only as a dNSName
        {"192.0.2.2", true, false, 2},          // only as a URI's host
        {"192.0.2.3", true, true, 1},
        {"2001:db8:0:0:0:0:0:1", true, true, 2}, // the same address written otherwise
        {"[2001:db8::1]", true, true, 2},
        {"192.0.2.4", true, false, 2},
        {"cn.example.test", false, true, 1},
        {"other.example.test", false, false, 1},
    };
    for (const auto& e : cases) {
        // Zeroed afresh for each case, so a case without alternative names has a count of 0 and
        // only the common name.
        pj_ssl_cert_info certificate;
        pj_bzero(&certificate, sizeof(certificate));
        certificate.subject.cn = pj_str(const_cast<char*>("cn.example.test"));
        if (e.withAltNames) {
            // The certificate points into the vector's storage, which stays alive and unchanged
            // for the whole loop.
            certificate.subj_alt_name.cnt = unsigned(names.size());
            certificate.subj_alt_name.entry = names.data();
        }
        // The shared log keeps growing, so the lines this call adds are counted as the difference
        // from this value.
        size_t before = PjLog::shared().containing("comparing ").size();
        EXPECT_EQ(e.matched, W4::SuaServerIdentity::matches(pj_str(const_cast<char*>(e.reference)), certificate))
            << e.reference;
        EXPECT_EQ(e.comparisons, PjLog::shared().containing("comparing ").size() - before) << e.reference;
    }
}

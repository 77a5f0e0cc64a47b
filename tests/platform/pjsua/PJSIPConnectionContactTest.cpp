// A TCP account's Contact is the address of its connection to the registrar,
// whether the registrar is given by name or by IP address. The registrar is a
// raw one of the test's own that accepts a REGISTER only when its Contact
// names the port the connection comes from.
#include "W4AsanTestOptions.h"
#include "W4ResolveTestSupport.h"

#include <W4LoopbackSocket.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <thread>

using namespace W4Test;

namespace {

struct Seen {
    std::string contact;
    std::string source;
    int code = 0;
    // A removal (expires 0) that carried credentials.
    bool authorizedRemoval = false;
};

// The value of a header in a message, or "".
std::string headerOf(const std::string& message, const std::string& name)
{
    for (const std::string& form : {"\r\n" + name + ":", "\r\n" + name.substr(0, 1) + ":"}) {
        auto at = message.find(form);
        if (at == std::string::npos)
            continue;
        at += form.size();
        auto end = message.find("\r\n", at);
        std::string value = message.substr(at, end - at);
        value.erase(0, value.find_first_not_of(' '));
        return value;
    }
    return std::string();
}

// The time the registrar grants a binding, less than pjsua asks for.
const unsigned Granted = 60;

// Answers each REGISTER on its connections: 200 when the Contact names the
// connection's source port, 403 otherwise. One that challenges removals
// first answers a removal without credentials 401, ChallengeDelay later.
class CheckingRegistrar {
public:
    static constexpr std::chrono::milliseconds ChallengeDelay{300};

    explicit CheckingRegistrar(bool challengeRemovals = false) : m_challengeRemovals(challengeRemovals)
    {
        m_fd = W4Test::boundLoopbackTcp(m_port);
        ::listen(m_fd, 8);
        m_thread = std::thread([this] { serve(); });
    }
    ~CheckingRegistrar()
    {
        m_stop = true;
        m_thread.join();
        ::close(m_fd);
    }

    unsigned port() const { return m_port; }
    std::vector<Seen> seen()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_seen;
    }

private:
    void serve()
    {
        std::vector<pollfd> fds{{m_fd, POLLIN, 0}};
        std::vector<std::string> buffers{std::string()};
        while (!m_stop) {
            if (::poll(fds.data(), fds.size(), 50) <= 0)
                continue;
            if (fds[0].revents & POLLIN) {
                int peer = ::accept(m_fd, nullptr, nullptr);
                if (peer >= 0) {
                    fds.push_back({peer, POLLIN, 0});
                    buffers.emplace_back();
                }
            }
            for (std::size_t i = 1; i < fds.size(); ++i) {
                if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                    continue;
                char chunk[4096];
                ssize_t n = ::read(fds[i].fd, chunk, sizeof chunk);
                if (n <= 0) {
                    ::close(fds[i].fd);
                    fds[i].fd = -1;
                    continue;
                }
                buffers[i].append(chunk, std::size_t(n));
                std::size_t end;
                while ((end = buffers[i].find("\r\n\r\n")) != std::string::npos) {
                    std::string message = buffers[i].substr(0, end + 4);
                    buffers[i].erase(0, end + 4);
                    answer(fds[i].fd, message);
                }
            }
        }
        for (std::size_t i = 1; i < fds.size(); ++i)
            if (fds[i].fd >= 0)
                ::close(fds[i].fd);
    }

    void answer(int fd, const std::string& request)
    {
        if (request.rfind("REGISTER ", 0) != 0)
            return;
        sockaddr_in from{};
        socklen_t length = sizeof from;
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&from), &length);
        char ip[INET_ADDRSTRLEN];
        ::inet_ntop(AF_INET, &from.sin_addr, ip, sizeof ip);
        Seen seen;
        seen.contact = headerOf(request, "Contact");
        seen.source = std::string(ip) + ":" + std::to_string(ntohs(from.sin_port));
        const bool removal =
            headerOf(request, "Expires") == "0" || seen.contact.find(";expires=0") != std::string::npos;
        const bool authorized = !headerOf(request, "Authorization").empty();
        seen.authorizedRemoval = removal && authorized;
        if (m_challengeRemovals && removal && !authorized) {
            std::this_thread::sleep_for(ChallengeDelay);
            std::string text = "SIP/2.0 401 Unauthorized\r\n";
            for (const char* name : {"Via", "From", "To", "Call-ID", "CSeq"})
                text += std::string(name) + ": " + headerOf(request, name) +
                        (std::string(name) == "To" ? ";tag=registrar" : "") + "\r\n";
            text += "WWW-Authenticate: Digest realm=\"test\", nonce=\"n1\", algorithm=MD5\r\n"
                    "Content-Length: 0\r\n\r\n";
            seen.code = 401;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_seen.push_back(seen);
            }
            ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
            return;
        }
        // The port tells the connection: pjsua names the host by the
        // address it publishes, which need not be the loopback one.
        const std::string port = ":" + std::to_string(ntohs(from.sin_port));
        const bool matches = seen.contact.find(port + ";") != std::string::npos ||
                             seen.contact.find(port + ">") != std::string::npos;
        seen.code = matches ? 200 : 403;
        std::string text = "SIP/2.0 " + std::string(matches ? "200 OK" : "403 Forbidden") + "\r\n";
        for (const char* name : {"Via", "From", "To", "Call-ID", "CSeq"}) {
            std::string value = headerOf(request, name);
            if (std::string(name) == "To")
                value += ";tag=registrar";
            text += std::string(name) + ": " + value + "\r\n";
        }
        // The binding gets less time than asked, beside another device's.
        if (matches)
            text += "Contact: <sip:other@192.0.2.9:5060;transport=tcp>;expires=3000\r\nContact: " + seen.contact +
                    ";expires=" + std::to_string(Granted) + "\r\n";
        text += "Content-Length: 0\r\n\r\n";
        {
            // Kept before the answer leaves: the test reads it once answered.
            std::lock_guard<std::mutex> lock(m_mutex);
            m_seen.push_back(seen);
        }
        ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    }

    const bool m_challengeRemovals;
    int m_fd = -1;
    unsigned m_port = 0;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
    std::mutex m_mutex;
    std::vector<Seen> m_seen;
};

std::mutex g_mutex;
std::map<pjsua_acc_id, int> g_codes;
std::map<std::string, unsigned> g_lookups;

void onRegState(pjsua_acc_id acc, pjsua_reg_info* info)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_codes[acc] = info->cbparam ? info->cbparam->code : -1;
}

int codeOf(pjsua_acc_id acc)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    auto found = g_codes.find(acc);
    return found == g_codes.end() ? 0 : found->second;
}

void addAddress(const char* text, W4::PJSIPResolver::Addresses& out)
{
    pj_sockaddr address;
    pj_str_t host = pj_str(const_cast<char*>(text));
    pj_sockaddr_init(pj_AF_INET(), &address, &host, 0);
    out.push_back(address);
}

// 127.0.0.1 (the registrar) for every name but two: "failover" first gives
// 127.0.0.2, where nothing listens, then 127.0.0.1; "moved" gives 127.0.0.2
// the first time it is looked up and 127.0.0.1 afterwards.
pj_status_t registrarLookup(const std::string& host, W4::PJSIPResolver::Addresses& out)
{
    unsigned earlier = 0;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        earlier = g_lookups[host]++;
    }
    if (host.rfind("failover.", 0) == 0 || (host.rfind("moved.", 0) == 0 && earlier == 0))
        addAddress("127.0.0.2", out);
    if (host.rfind("moved.", 0) != 0 || earlier > 0)
        addAddress("127.0.0.1", out);
    return PJ_SUCCESS;
}

struct Case {
    const char* name;
    std::string host;
    // A Contact the account is given, or "".
    std::string forcedHost;
    // The answers of registering again and again.
    std::vector<int> codes;
};

const Case Cases[] = {
    {"by name", "registrar.example.test", "", {200}},
    {"by address", "127.0.0.1", "", {200}},
    {"a name whose first address refuses", "failover.example.test", "", {200}},
    {"a name whose address refused and then moved", "moved.example.test", "", {503, 200}},
    {"by name, a Contact of another host forced", "registrar.example.test", "public.example.net", {403}},
};

} // namespace

TEST(PJSIPConnectionContact, AccountsByNameAndByAddressRegisterTheirConnectionsAddress)
{
    PjsuaSetup setup;
    setup.lookup = &registrarLookup;
    setup.callbacks.on_reg_state2 = &onRegState;
    Pjsua pjsua(setup);
    pjsua_transport_id tcp = loopbackTransport(PJSIP_TRANSPORT_TCP);
    ASSERT_NE(PJSUA_INVALID_ID, tcp);
    CheckingRegistrar registrar;

    for (const Case& c : Cases) {
        SCOPED_TRACE(c.name);
        // A user of the case's own: the deregistration of the case before
        // may reach the registrar during this one.
        const std::string user = "user" + std::to_string(&c - Cases);
        pjsua_acc_config cfg;
        pjsua_acc_config_default(&cfg);
        const std::string id = "sip:" + user + "@" + c.host;
        const std::string uri = "sip:" + c.host + ":" + std::to_string(registrar.port()) + ";transport=tcp";
        // The listener's port with another host: not the listener pjsua names.
        const std::string forced =
            "<sip:" + user + "@" + c.forcedHost + ":" + std::to_string(Pjsua::portOf(tcp)) + ";transport=tcp>";
        cfg.id = pj_str(const_cast<char*>(id.c_str()));
        cfg.reg_uri = pj_str(const_cast<char*>(uri.c_str()));
        if (!c.forcedHost.empty())
            cfg.force_contact = pj_str(const_cast<char*>(forced.c_str()));
        cfg.register_on_acc_add = PJ_FALSE;
        cfg.reg_retry_interval = 0;
        cfg.allow_contact_rewrite = 1;
        cfg.transport_id = tcp;
        pjsua_acc_id acc = PJSUA_INVALID_ID;
        ASSERT_EQ(PJ_SUCCESS, pjsua_acc_add(&cfg, PJ_FALSE, &acc));
        for (int code : c.codes) {
            {
                std::lock_guard<std::mutex> lock(g_mutex);
                g_codes.clear();
            }
            ASSERT_EQ(PJ_SUCCESS, pjsua_acc_set_registration(acc, PJ_TRUE));
            EXPECT_TRUE(waitFor([&] { return codeOf(acc) != 0; }));
            EXPECT_EQ(code, codeOf(acc));
        }
        // Refreshed within the time granted to the Contact as sent.
        if (c.codes.back() == 200) {
            pjsua_acc_info info{};
            EXPECT_TRUE(waitFor(
                [&] {
                    return pjsua_acc_get_info(acc, &info) == PJ_SUCCESS && info.expires > 0 &&
                           unsigned(info.expires) <= Granted;
                },
                std::chrono::seconds(2)))
                << "next registration in " << info.expires << " s";
        }
        std::size_t mine = 0;
        for (const Seen& seen : registrar.seen()) {
            if (seen.contact.find("<sip:" + user + "@") == std::string::npos)
                continue;
            ++mine;
            if (c.forcedHost.empty())
                EXPECT_EQ(200, seen.code) << "Contact " << seen.contact << " from " << seen.source;
            else
                EXPECT_NE(std::string::npos, seen.contact.find("@" + c.forcedHost + ":")) << seen.contact;
        }
        EXPECT_GT(mine, 0u);
        pjsua_acc_del(acc);
        EXPECT_TRUE(waitFor([&] { return pjsua_acc_get_count() == 0; }));
    }
}

// An account removed together with its listener (the engine closes an
// account's transport right after removing the account) still removes its
// binding over the connection the listener opened: the removal is challenged
// after the listener is gone and sent again, its Contact naming the
// connection. Built with AddressSanitizer: the listener must not be read
// once closed.
TEST(PJSIPConnectionContact, AnAccountRemovedWithItsListenerRemovesItsBindingOverItsConnection)
{
    PjsuaSetup setup;
    setup.lookup = &registrarLookup;
    setup.callbacks.on_reg_state2 = &onRegState;
    Pjsua pjsua(setup);
    CheckingRegistrar registrar(true);

    for (const std::string host : {"registrar.example.test", "127.0.0.1"}) {
        SCOPED_TRACE(host);
        pjsua_transport_id tcp = loopbackTransport(PJSIP_TRANSPORT_TCP);
        ASSERT_NE(PJSUA_INVALID_ID, tcp);
        const std::string user = "removed" + std::to_string(tcp);
        const std::string id = "sip:" + user + "@" + host;
        const std::string uri = "sip:" + host + ":" + std::to_string(registrar.port()) + ";transport=tcp";
        pjsua_acc_config cfg;
        pjsua_acc_config_default(&cfg);
        cfg.id = pj_str(const_cast<char*>(id.c_str()));
        cfg.reg_uri = pj_str(const_cast<char*>(uri.c_str()));
        cfg.register_on_acc_add = PJ_FALSE;
        cfg.reg_retry_interval = 0;
        cfg.transport_id = tcp;
        cfg.cred_count = 1;
        cfg.cred_info[0].realm = pj_str(const_cast<char*>("*"));
        cfg.cred_info[0].scheme = pj_str(const_cast<char*>("digest"));
        cfg.cred_info[0].username = pj_str(const_cast<char*>(user.c_str()));
        cfg.cred_info[0].data_type = PJSIP_CRED_DATA_PLAIN_PASSWD;
        cfg.cred_info[0].data = pj_str(const_cast<char*>("secret"));
        pjsua_acc_id acc = PJSUA_INVALID_ID;
        ASSERT_EQ(PJ_SUCCESS, pjsua_acc_add(&cfg, PJ_FALSE, &acc));
        {
            std::lock_guard<std::mutex> lock(g_mutex);
            g_codes.clear();
        }
        ASSERT_EQ(PJ_SUCCESS, pjsua_acc_set_registration(acc, PJ_TRUE));
        EXPECT_TRUE(waitFor([&] { return codeOf(acc) != 0; }));
        ASSERT_EQ(200, codeOf(acc));

        // The removal leaves, and the listener closes before its challenge.
        const auto removed = Clock::now();
        EXPECT_EQ(PJ_SUCCESS, pjsua_acc_del(acc));
        EXPECT_EQ(PJ_SUCCESS, pjsua_transport_close(tcp, PJ_FALSE));
        EXPECT_LT(Clock::now() - removed, CheckingRegistrar::ChallengeDelay);

        const auto removal = [&](Seen& found) {
            for (const Seen& seen : registrar.seen())
                if (seen.authorizedRemoval && seen.contact.find("<sip:" + user + "@") != std::string::npos) {
                    found = seen;
                    return true;
                }
            return false;
        };
        Seen seen;
        EXPECT_TRUE(waitFor([&] { return removal(seen); }));
        EXPECT_EQ(200, seen.code) << "Contact " << seen.contact << " from " << seen.source;
        EXPECT_TRUE(waitFor([&] { return pjsua_acc_get_count() == 0; }));
    }
}

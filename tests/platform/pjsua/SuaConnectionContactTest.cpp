// A TCP account's Contact is the address of its connection to the registrar,
// whether the registrar is given by name or by IP address. The registrar is a
// raw one of the test's own that accepts a REGISTER only when its Contact
// names the port the connection comes from.
#include "W4AsanTestOptions.h"
#include "W4ResolveTestSupport.h"

#include <W4AnsweringSipPeer.h>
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
    // The whole request, and the registrar's address it came to.
    std::string request;
    std::string to;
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

    // secondAddress: it also listens on that loopback address, same port,
    // and its answers' Via tells the source address (received, rport), as a
    // registrar's does.
    explicit CheckingRegistrar(bool challengeRemovals = false, const char* secondAddress = nullptr)
        : m_challengeRemovals(challengeRemovals), m_fillVia(secondAddress != nullptr)
    {
        m_fd = W4Test::boundLoopbackTcp(m_port);
        ::listen(m_fd, 8);
        if (secondAddress) {
            m_second = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in local{};
            local.sin_family = AF_INET;
            local.sin_port = htons(m_port);
            ::inet_pton(AF_INET, secondAddress, &local.sin_addr);
            if (m_second >= 0 && ::bind(m_second, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0)
                ::listen(m_second, 8);
        }
        m_thread = std::thread([this] { serve(); });
    }
    ~CheckingRegistrar()
    {
        m_stop = true;
        m_thread.join();
        ::close(m_fd);
        if (m_second >= 0)
            ::close(m_second);
    }

    unsigned port() const { return m_port; }
    // Closes every connection made to it so far.
    void dropConnections() { m_drop = true; }
    std::vector<Seen> seen()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_seen;
    }

private:
    void serve()
    {
        std::vector<pollfd> fds{{m_fd, POLLIN, 0}, {m_second, POLLIN, 0}};
        std::vector<std::string> buffers{std::string(), std::string()};
        while (!m_stop) {
            if (m_drop.exchange(false)) {
                for (std::size_t i = 2; i < fds.size(); ++i)
                    if (fds[i].fd >= 0)
                        ::close(fds[i].fd);
                fds.resize(2);
                buffers.resize(2);
            }
            if (::poll(fds.data(), fds.size(), 50) <= 0)
                continue;
            for (std::size_t i = 0; i < 2; ++i) {
                if (!(fds[i].revents & POLLIN))
                    continue;
                int peer = ::accept(fds[i].fd, nullptr, nullptr);
                if (peer >= 0) {
                    fds.push_back({peer, POLLIN, 0});
                    buffers.emplace_back();
                }
            }
            for (std::size_t i = 2; i < fds.size(); ++i) {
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
        for (std::size_t i = 2; i < fds.size(); ++i)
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
        seen.request = request;
        sockaddr_in local{};
        length = sizeof local;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
        char localIp[INET_ADDRSTRLEN];
        ::inet_ntop(AF_INET, &local.sin_addr, localIp, sizeof localIp);
        seen.to = localIp;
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
            const std::size_t rport = value.find(";rport;");
            if (std::string(name) == "Via" && m_fillVia && rport != std::string::npos)
                value.replace(rport, 7, ";received=" + std::string(ip) + ";rport=" +
                                            std::to_string(ntohs(from.sin_port)) + ";");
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
    const bool m_fillVia;
    int m_fd = -1;
    int m_second = -1;
    unsigned m_port = 0;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_drop{false};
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

void addAddress(const char* text, W4::SuaResolver::Addresses& out)
{
    pj_sockaddr address;
    pj_str_t host = pj_str(const_cast<char*>(text));
    pj_sockaddr_init(pj_AF_INET(), &address, &host, 0);
    out.push_back(address);
}

// 127.0.0.1 (the registrar) for every name but two: "failover" first gives
// 127.0.0.2, where nothing listens, then 127.0.0.1; "moved" gives 127.0.0.2
// the first time it is looked up and 127.0.0.1 afterwards.
pj_status_t registrarLookup(const std::string& host, W4::SuaResolver::Addresses& out)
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

// "deadfirst" names 127.0.0.2, which drops what is sent to it, then
// 127.0.0.1.
pj_status_t deadFirstLookup(const std::string& host, W4::SuaResolver::Addresses& out)
{
    if (host.rfind("silentonly.", 0) == 0) {
        addAddress("127.0.0.2", out);
        return PJ_SUCCESS;
    }
    if (host.rfind("deadfirst.", 0) != 0)
        return registrarLookup(host, out);
    addAddress("127.0.0.2", out);
    addAddress("127.0.0.1", out);
    return PJ_SUCCESS;
}

// A TCP port on an address that never answers a connect: a listener whose
// one place in its queue is taken by a connection it never accepts, so the
// kernel drops every further SYN without a word.
struct SilentTcpPort {
    SilentTcpPort(const char* address, unsigned port)
    {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_port = htons(port);
        ::inet_pton(AF_INET, address, &local.sin_addr);
        listener = ::socket(AF_INET, SOCK_STREAM, 0);
        ok = listener >= 0 && ::bind(listener, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0 &&
             ::listen(listener, 0) == 0;
        for (int& filler : fillers) {
            filler = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            ::connect(filler, reinterpret_cast<sockaddr*>(&local), sizeof local);
        }
    }
    ~SilentTcpPort()
    {
        for (int fd : fillers)
            if (fd >= 0)
                ::close(fd);
        if (listener >= 0)
            ::close(listener);
    }
    int listener = -1;
    int fillers[2] = {-1, -1};
    bool ok = false;
};

// "moving" names 127.0.0.1 until the name moves to 127.0.0.2.
std::atomic<bool> g_moved{false};

pj_status_t movingLookup(const std::string& host, W4::SuaResolver::Addresses& out)
{
    if (host.rfind("moving.", 0) != 0)
        return registrarLookup(host, out);
    addAddress(g_moved ? "127.0.0.2" : "127.0.0.1", out);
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

TEST(SuaConnectionContact, AccountsByNameAndByAddressRegisterTheirConnectionsAddress)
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
TEST(SuaConnectionContact, AnAccountRemovedWithItsListenerRemovesItsBindingOverItsConnection)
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

// After the registrar's name moved, the refresh leaves over a new connection:
// its Contact names that connection, not the earlier one pjsua's own rewrite
// had registered, so a registrar that checks the Contact keeps the account;
// and it removes the earlier connection's binding.
TEST(SuaConnectionContact, ARefreshAfterTheNameMovedNamesItsNewConnection)
{
    PjsuaSetup setup;
    setup.lookup = &movingLookup;
    setup.callbacks.on_reg_state2 = &onRegState;
    Pjsua pjsua(setup);
    pjsua_transport_id tcp = loopbackTransport(PJSIP_TRANSPORT_TCP);
    ASSERT_NE(PJSUA_INVALID_ID, tcp);
    CheckingRegistrar registrar(false, "127.0.0.2");
    const std::string user = "moving";
    const std::string host = "moving.example.test";
    const std::string id = "sip:" + user + "@" + host;
    const std::string uri = "sip:" + host + ":" + std::to_string(registrar.port()) + ";transport=tcp";
    pjsua_acc_config cfg;
    pjsua_acc_config_default(&cfg);
    cfg.id = pj_str(const_cast<char*>(id.c_str()));
    cfg.reg_uri = pj_str(const_cast<char*>(uri.c_str()));
    cfg.register_on_acc_add = PJ_FALSE;
    cfg.reg_retry_interval = 0;
    cfg.allow_contact_rewrite = 1;
    cfg.transport_id = tcp;
    pjsua_acc_id acc = PJSUA_INVALID_ID;
    ASSERT_EQ(PJ_SUCCESS, pjsua_acc_add(&cfg, PJ_FALSE, &acc));
    const auto seenFrom = [&](const std::string& address) {
        std::vector<Seen> found;
        for (const Seen& seen : registrar.seen())
            if (seen.to == address)
                found.push_back(seen);
        return found;
    };
    ASSERT_EQ(PJ_SUCCESS, pjsua_acc_set_registration(acc, PJ_TRUE));
    ASSERT_TRUE(waitFor([&] { return codeOf(acc) == 200; }));
    // pjsua's own rewrite: its Contact now names the first connection.
    const std::string listenerPort = ":" + std::to_string(Pjsua::portOf(tcp)) + ";";
    const auto contactOfAccount = [&] {
        PJSUA_LOCK();
        const std::string contact(pjsua_var.acc[acc].contact.ptr, std::size_t(pjsua_var.acc[acc].contact.slen));
        PJSUA_UNLOCK();
        return contact;
    };
    ASSERT_TRUE(waitFor([&] { return contactOfAccount().find(listenerPort) == std::string::npos; }))
        << contactOfAccount();
    ASSERT_TRUE(waitFor([&] {
        pjsua_acc_info info{};
        return pjsua_acc_get_info(acc, &info) == PJ_SUCCESS && info.status == 200 && info.expires > 0;
    }));
    const std::vector<Seen> before = seenFrom("127.0.0.1");
    ASSERT_FALSE(before.empty());
    const std::string firstPort = before.back().source.substr(before.back().source.rfind(':'));
    ASSERT_NE(std::string::npos, contactOfAccount().find(firstPort + ";")) << contactOfAccount();

    // The name moves, and the old address's connections end.
    g_moved = true;
    W4::SuaResolver::forget();
    registrar.dropConnections();
    const auto registrationConnection = [&] {
        PJSUA_LOCK();
        pjsip_regc_info info{};
        const bool got = pjsua_var.acc[acc].regc && pjsip_regc_get_info(pjsua_var.acc[acc].regc, &info) == PJ_SUCCESS;
        PJSUA_UNLOCK();
        return got ? info.transport : nullptr;
    };
    ASSERT_TRUE(waitFor([&] { return registrationConnection() == nullptr; }));
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_codes.clear();
    }
    ASSERT_EQ(PJ_SUCCESS, pjsua_acc_set_registration(acc, PJ_TRUE));
    EXPECT_TRUE(waitFor([&] { return codeOf(acc) != 0; }));
    EXPECT_EQ(200, codeOf(acc));
    const std::vector<Seen> after = seenFrom("127.0.0.2");
    std::string all;
    for (const Seen& seen : registrar.seen())
        all += seen.source + " to " + seen.to + " " + std::to_string(seen.code) + " " + seen.contact + "\n";
    ASSERT_FALSE(after.empty()) << all;
    for (const Seen& seen : after)
        EXPECT_EQ(200, seen.code) << "Contact " << seen.contact << " from " << seen.source;
    // The first REGISTER over the new connection removes the earlier binding.
    const std::string& moved = after.front().request;
    bool removed = false;
    for (std::size_t at = moved.find("\r\nContact:"); at != std::string::npos; at = moved.find("\r\nContact:", at + 1)) {
        const std::string line = moved.substr(at + 2, moved.find("\r\n", at + 2) - at - 2);
        removed = removed || (line.find(firstPort + ";") != std::string::npos && line.find("expires=0") != std::string::npos);
    }
    EXPECT_TRUE(removed) << moved;
    pjsua_acc_del(acc);
    EXPECT_TRUE(waitFor([&] { return pjsua_acc_get_count() == 0; }));
}

// A registrar name whose first address drops what is sent to it costs one
// short try there: the REGISTER goes to the next address within seconds,
// another account's goes there at once (the dead address is remembered),
// and the deregistration removes the binding at the live registrar.
class PJSIPDeadAddress : public ::testing::TestWithParam<pjsip_transport_type_e> {};

TEST_P(PJSIPDeadAddress, ARegistrarNameWhoseFirstAddressIsSilentFailsOverAtOnce)
{
    const pjsip_transport_type_e type = GetParam();
    const bool tcp = type == PJSIP_TRANSPORT_TCP;
    PjsuaSetup setup;
    setup.lookup = &deadFirstLookup;
    setup.callbacks.on_reg_state2 = &onRegState;
    Pjsua pjsua(setup);
    pjsua_transport_id transport = loopbackTransport(type);
    ASSERT_NE(PJSUA_INVALID_ID, transport);
    W4Test::AnsweringSipPeer registrar("127.0.0.1");
    ASSERT_TRUE(registrar.ok);
    const unsigned port = unsigned(std::stoul(registrar.address().substr(registrar.address().rfind(':') + 1)));
    // Silent: a full TCP listener, or a UDP socket nothing reads.
    std::unique_ptr<SilentTcpPort> silentTcp;
    int silentUdp = -1;
    if (tcp) {
        silentTcp = std::make_unique<SilentTcpPort>("127.0.0.2", port);
        ASSERT_TRUE(silentTcp->ok);
    } else {
        silentUdp = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_port = htons(port);
        ::inet_pton(AF_INET, "127.0.0.2", &local.sin_addr);
        ASSERT_EQ(0, ::bind(silentUdp, reinterpret_cast<sockaddr*>(&local), sizeof local));
    }
    const std::string host = "deadfirst.example.test";
    const std::string uri =
        "sip:" + host + ":" + std::to_string(port) + ";transport=" + (tcp ? "tcp" : "udp");
    const auto account = [&](const std::string& user) {
        const std::string id = "sip:" + user + "@" + host;
        pjsua_acc_config cfg;
        pjsua_acc_config_default(&cfg);
        cfg.id = pj_str(const_cast<char*>(id.c_str()));
        cfg.reg_uri = pj_str(const_cast<char*>(uri.c_str()));
        cfg.register_on_acc_add = PJ_FALSE;
        cfg.reg_retry_interval = 0;
        cfg.transport_id = transport;
        pjsua_acc_id acc = PJSUA_INVALID_ID;
        EXPECT_EQ(PJ_SUCCESS, pjsua_acc_add(&cfg, PJ_FALSE, &acc));
        return acc;
    };
    const auto registered = [&](pjsua_acc_id acc) {
        {
            std::lock_guard<std::mutex> lock(g_mutex);
            g_codes.erase(acc);
        }
        return pjsua_acc_set_registration(acc, PJ_TRUE) == PJ_SUCCESS &&
               waitFor([&] { return codeOf(acc) != 0; }, std::chrono::seconds(40)) && codeOf(acc) == 200;
    };

    const pjsua_acc_id first = account("first");
    auto started = Clock::now();
    EXPECT_TRUE(registered(first));
    EXPECT_LT(Clock::now() - started, std::chrono::seconds(10));

    // Another account's REGISTER goes to the live address at once.
    const pjsua_acc_id second = account("second");
    started = Clock::now();
    EXPECT_TRUE(registered(second));
    EXPECT_LT(Clock::now() - started, std::chrono::seconds(3));

    // The deregistration goes where the registration is.
    started = Clock::now();
    ASSERT_EQ(PJ_SUCCESS, pjsua_acc_set_registration(first, PJ_FALSE));
    EXPECT_TRUE(waitFor(
        [&] {
            for (const auto& request : registrar.requests("REGISTER"))
                if (request.message.header("From").find("first@") != std::string::npos &&
                    (request.message.header("Expires") == "0" ||
                     request.message.header("Contact").find("expires=0") != std::string::npos))
                    return true;
            return false;
        },
        std::chrono::seconds(3)));
    pjsua_acc_del(first);
    pjsua_acc_del(second);
    EXPECT_TRUE(waitFor([&] { return pjsua_acc_get_count() == 0; }));
    if (silentUdp >= 0)
        ::close(silentUdp);
}

INSTANTIATE_TEST_SUITE_P(Transports, PJSIPDeadAddress, ::testing::Values(PJSIP_TRANSPORT_UDP, PJSIP_TRANSPORT_TCP),
                         [](const ::testing::TestParamInfo<pjsip_transport_type_e>& info) {
                             return std::string(info.param == PJSIP_TRANSPORT_TCP ? "Tcp" : "Udp");
                         });

namespace {

// A UDP socket of the test's own on an address and port, to play a SIP
// server by hand.
struct UdpServer {
    UdpServer(const char* address, unsigned port)
    {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_port = htons(port);
        ::inet_pton(AF_INET, address, &local.sin_addr);
        fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ok = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0;
        socklen_t length = sizeof local;
        if (ok && ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0)
            this->port = ntohs(local.sin_port);
    }
    ~UdpServer()
    {
        if (fd >= 0)
            ::close(fd);
    }
    // The next request of the method within the time; others are skipped.
    bool receive(const std::string& method, W4Test::SipMessage& message, std::chrono::milliseconds timeout)
    {
        const auto until = Clock::now() + timeout;
        while (Clock::now() < until) {
            pollfd one{fd, POLLIN, 0};
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
            if (::poll(&one, 1, int(std::max<long long>(1, left.count()))) <= 0)
                continue;
            char buffer[8192];
            socklen_t length = sizeof from;
            const ssize_t n =
                ::recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
            if (n <= 0)
                continue;
            message.text.assign(buffer, std::size_t(n));
            if (message.method() == method)
                return true;
        }
        return false;
    }
    // Answers the request where it came from, with a To tag.
    void respond(const W4Test::SipMessage& request, int code, const std::string& reason, const std::string& tag,
                 const sockaddr_in& to)
    {
        const std::string text = "SIP/2.0 " + std::to_string(code) + " " + reason + "\r\n" +
                                 "Via: " + request.header("Via") + "\r\n" + "From: " + request.header("From") +
                                 "\r\n" + "To: " + request.header("To") + ";tag=" + tag + "\r\n" +
                                 "Call-ID: " + request.header("Call-ID") + "\r\n" + "CSeq: " +
                                 request.header("CSeq") + "\r\n" + "Content-Length: 0\r\n\r\n";
        ::sendto(fd, text.data(), text.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }
    int fd = -1;
    bool ok = false;
    unsigned port = 0;
    // Where the last message received came from.
    sockaddr_in from{};
};

} // namespace

// An INVITE over UDP that moved to the name's next address after its first
// address stayed silent, and that the first server answers late after all:
// that server's call is ended (its provisional answer gets a CANCEL, its
// final answer an ACK) and the call goes on with the server the INVITE moved
// to, whose answers alone count. One INVITE never makes two calls.
TEST(PJSIPDeadAddress, AnInviteAnsweredLateByTheAddressItLeftIsCancelledThere)
{
    PjsuaSetup setup;
    setup.lookup = &deadFirstLookup;
    Pjsua pjsua(setup);
    const pjsua_acc_id acc = pjsua.addAccount(pjsua.udp());
    UdpServer live("127.0.0.1", 0);
    ASSERT_TRUE(live.ok);
    UdpServer late("127.0.0.2", live.port);
    ASSERT_TRUE(late.ok);
    const std::string callee = "sip:bob@deadfirst.example.test:" + std::to_string(live.port);
    pj_str_t uri = pj_str(const_cast<char*>(callee.c_str()));
    pjsua_call_id call = PJSUA_INVALID_ID;
    ASSERT_EQ(PJ_SUCCESS, pjsua_call_make_call(acc, &uri, nullptr, nullptr, nullptr, &call));

    W4Test::SipMessage invite;
    ASSERT_TRUE(late.receive("INVITE", invite, std::chrono::seconds(5)));
    const sockaddr_in caller = late.from;
    // Unanswered there, it moves on; the live server rings.
    W4Test::SipMessage moved;
    ASSERT_TRUE(live.receive("INVITE", moved, std::chrono::seconds(10)));
    EXPECT_EQ(invite.parameter("Via", "branch"), moved.parameter("Via", "branch"));
    live.respond(moved, 180, "Ringing", "live", live.from);

    // The first server wakes up and rings too: it is told to stop.
    late.respond(invite, 180, "Ringing", "late", caller);
    W4Test::SipMessage cancel;
    ASSERT_TRUE(late.receive("CANCEL", cancel, std::chrono::seconds(3)));
    EXPECT_EQ(invite.parameter("Via", "branch"), cancel.parameter("Via", "branch"));
    EXPECT_EQ(invite.header("Call-ID"), cancel.header("Call-ID"));
    late.respond(invite, 487, "Request Terminated", "late", caller);
    W4Test::SipMessage ack;
    ASSERT_TRUE(late.receive("ACK", ack, std::chrono::seconds(3)));
    EXPECT_EQ(invite.parameter("Via", "branch"), ack.parameter("Via", "branch"));

    // The call is the live server's: still ringing, then its answer ends it.
    pjsua_call_info info;
    ASSERT_EQ(PJ_SUCCESS, pjsua_call_get_info(call, &info));
    EXPECT_EQ(PJSIP_INV_STATE_EARLY, info.state);
    EXPECT_EQ(180, info.last_status);
    live.respond(moved, 486, "Busy Here", "live", live.from);
    W4Test::SipMessage liveAck;
    EXPECT_TRUE(live.receive("ACK", liveAck, std::chrono::seconds(3)));
    EXPECT_TRUE(waitFor([] { return pjsua_call_get_count() == 0; }));
}

// A name with a single address that does not answer a connect: nothing to
// move on to, so the connect keeps pjsip's own bounds (the registration's
// transaction) instead of failing after a few seconds, and a slow link that
// connects late still registers.
TEST(PJSIPDeadAddress, ANameWithOneSilentAddressIsNotCutShort)
{
    PjsuaSetup setup;
    setup.lookup = &deadFirstLookup;
    setup.callbacks.on_reg_state2 = &onRegState;
    Pjsua pjsua(setup);
    pjsua_transport_id transport = loopbackTransport(PJSIP_TRANSPORT_TCP);
    ASSERT_NE(PJSUA_INVALID_ID, transport);
    UdpServer portHolder("127.0.0.1", 0);
    ASSERT_TRUE(portHolder.ok);
    SilentTcpPort silent("127.0.0.2", portHolder.port);
    ASSERT_TRUE(silent.ok);
    const std::string id = "sip:single@silentonly.example.test";
    const std::string uri = "sip:silentonly.example.test:" + std::to_string(portHolder.port) + ";transport=tcp";
    pjsua_acc_config cfg;
    pjsua_acc_config_default(&cfg);
    cfg.id = pj_str(const_cast<char*>(id.c_str()));
    cfg.reg_uri = pj_str(const_cast<char*>(uri.c_str()));
    cfg.register_on_acc_add = PJ_FALSE;
    cfg.reg_retry_interval = 0;
    cfg.transport_id = transport;
    pjsua_acc_id acc = PJSUA_INVALID_ID;
    ASSERT_EQ(PJ_SUCCESS, pjsua_acc_add(&cfg, PJ_FALSE, &acc));
    ASSERT_EQ(PJ_SUCCESS, pjsua_acc_set_registration(acc, PJ_TRUE));
    // Well past the 4 s a name with a next address would wait.
    std::this_thread::sleep_for(std::chrono::seconds(7));
    EXPECT_EQ(0, codeOf(acc));
    pjsua_acc_del(acc);
}

// The registrations kept on their own (W4SuaRegistrations.h), with pjsua in
// the test's process and a registrar of the test's own that holds each
// REGISTER until the test lets it answer. As on the pjsip engine, pjsip's
// callbacks come on a thread that polls pjsua while the test's thread keeps
// and tends. Built with AddressSanitizer: a registration client used after
// pjsip freed it ends the test.
#include "W4AsanTestOptions.h"

#include <W4RawSipPeer.h>
#include <W4SuaRegistrations.h>
#include <W4SuaPhoneEnd.h>

#include <pjsua-lib/pjsua.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using W4Test::RawSipPeer;
using W4Test::SipMessage;

namespace {

using Clock = std::chrono::steady_clock;

bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10))
{
    const auto end = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

std::string contactUri(const std::string& contact)
{
    const size_t open = contact.find('<');
    if (open == std::string::npos)
        return contact.substr(0, contact.find(';'));
    return contact.substr(open + 1, contact.find('>', open) - open - 1);
}

// Keeps bindings by Contact URI. A REGISTER that binds and carries no
// credentials is held until the test answers it (answerHeld); one with
// credentials is answered 200 at once, as is every removal (expiry 0).
class HoldingRegistrar {
public:
    HoldingRegistrar() { m_thread = std::thread([this] { run(); }); }
    ~HoldingRegistrar()
    {
        m_stop = true;
        m_thread.join();
    }

    bool bound() const { return m_peer.bound(); }
    unsigned port() const { return m_peer.port(); }

    // The held REGISTERs are answered with code now (200 binds, 401
    // challenges, anything else refuses); only those of the user when one
    // is named.
    void answerHeld(int code, const std::string& user = std::string())
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_orders.push_back(Order{code, user});
    }
    unsigned held()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_heldCount;
    }
    std::vector<std::string> bindings()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::vector<std::string> contacts;
        for (const auto& entry : m_bindings)
            contacts.push_back(entry.first);
        return contacts;
    }
    unsigned removals()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_removals;
    }

private:
    struct Order {
        int code;
        std::string user;
    };

    static bool removes(const SipMessage& request)
    {
        std::string expires = request.parameter("Contact", "expires");
        if (expires.empty())
            expires = request.header("Expires");
        return request.header("Contact") == "*" || expires == "0";
    }

    void answer(const SipMessage& request, int code)
    {
        const std::string contact = request.header("Contact");
        std::string reason = code == 200 ? "OK" : code == 401 ? "Unauthorized" : "Refused";
        std::string response = W4Test::responseHead(request, "SIP/2.0 " + std::to_string(code) + " " + reason, "held");
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (code == 200 && removes(request)) {
                m_bindings.erase(contactUri(contact));
                ++m_removals;
            } else if (code == 200) {
                m_bindings[contactUri(contact)] = true;
                response += "Contact: <" + contactUri(contact) + ">;expires=3600\nExpires: 3600\n";
            }
        }
        if (code == 401)
            response += "WWW-Authenticate: Digest realm=\"test\", nonce=\"n0nce\", algorithm=MD5\n";
        response += "Content-Length: @\n\n";
        m_peer.send(request.fromPort, response);
    }

    void run()
    {
        std::map<std::string, bool> seen; // branches
        std::map<std::string, SipMessage> held; // by branch
        while (!m_stop) {
            std::vector<Order> orders;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                orders.swap(m_orders);
            }
            for (const Order& order : orders)
                for (auto at = held.begin(); at != held.end();) {
                    if (!order.user.empty() && at->second.header("From").find("sip:" + order.user + "@") == std::string::npos) {
                        ++at;
                        continue;
                    }
                    answer(at->second, order.code);
                    at = held.erase(at);
                    std::lock_guard<std::mutex> lock(m_mutex);
                    --m_heldCount;
                }
            SipMessage message;
            if (!m_peer.receive(message, std::chrono::milliseconds(10)) || message.method() != "REGISTER")
                continue;
            const std::string branch = message.parameter("Via", "branch");
            // Retransmissions of a held REGISTER wait with it; those of one
            // answered are answered alike (the first answer may be lost).
            if (held.count(branch))
                continue;
            if (!seen.count(branch) && !removes(message) && message.header("Authorization").empty()) {
                seen[branch] = true;
                held[branch] = message;
                std::lock_guard<std::mutex> lock(m_mutex);
                ++m_heldCount;
                continue;
            }
            seen[branch] = true;
            answer(message, 200);
        }
    }

    RawSipPeer m_peer;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
    std::mutex m_mutex;
    std::vector<Order> m_orders;
    std::map<std::string, bool> m_bindings;
    unsigned m_heldCount = 0;
    unsigned m_removals = 0;
};

// pjsua without worker threads or sound, polled by a thread of the test's
// own (as the pjsip engine's worker does), with a UDP transport on loopback.
class Phone {
public:
    Phone()
    {
        EXPECT_EQ(PJ_SUCCESS, pjsua_create());
        pjsua_config config;
        pjsua_config_default(&config);
        config.thread_cnt = 0;
        pjsua_logging_config logging;
        pjsua_logging_config_default(&logging);
        logging.level = 4;
        logging.console_level = 0;
        pjsua_media_config media;
        pjsua_media_config_default(&media);
        media.thread_cnt = 0;
        media.has_ioqueue = PJ_FALSE;
        EXPECT_EQ(PJ_SUCCESS, pjsua_init(&config, &logging, &media));
        pjsua_transport_config transport;
        pjsua_transport_config_default(&transport);
        transport.bound_addr = pj_str(const_cast<char*>("127.0.0.1"));
        EXPECT_EQ(PJ_SUCCESS, pjsua_transport_create(PJSIP_TRANSPORT_UDP, &transport, &m_transport));
        EXPECT_EQ(PJ_SUCCESS, pjsua_start());
        pjsua_set_null_snd_dev();
        m_poller = std::thread([this] { poll(); });
    }
    ~Phone()
    {
        stopPolling();
        if (pjsua_get_state() != PJSUA_STATE_NULL) {
            pj_time_val start;
            pj_gettickcount(&start);
            w4sua_phone_end(start);
        }
    }

    pjsua_transport_id transport() const { return m_transport; }

    // The pjsua events are handled on the calling thread from now on.
    void stopPolling()
    {
        m_stop = true;
        if (m_poller.joinable())
            m_poller.join();
    }

    // An account of the user at the registrar, its REGISTER sent.
    pjsua_acc_id registerAccount(const std::string& user, unsigned registrarPort)
    {
        const pjsua_acc_id acc = addAccount(user, registrarPort);
        EXPECT_EQ(PJ_SUCCESS, pjsua_acc_set_registration(acc, PJ_TRUE));
        return acc;
    }

    // An account of the user at the registrar, not registered yet.
    pjsua_acc_id addAccount(const std::string& user, unsigned registrarPort)
    {
        const std::string id = "sip:" + user + "@127.0.0.1";
        const std::string registrar = "sip:127.0.0.1:" + std::to_string(registrarPort);
        pjsua_acc_config config;
        pjsua_acc_config_default(&config);
        config.id = pj_str(const_cast<char*>(id.c_str()));
        config.reg_uri = pj_str(const_cast<char*>(registrar.c_str()));
        config.register_on_acc_add = PJ_FALSE;
        config.reg_retry_interval = 0;
        config.transport_id = m_transport;
        config.cred_count = 1;
        config.cred_info[0].realm = pj_str(const_cast<char*>("*"));
        config.cred_info[0].scheme = pj_str(const_cast<char*>("digest"));
        config.cred_info[0].username = pj_str(const_cast<char*>(user.c_str()));
        config.cred_info[0].data_type = PJSIP_CRED_DATA_PLAIN_PASSWD;
        config.cred_info[0].data = pj_str(const_cast<char*>("secret"));
        pjsua_acc_id acc = PJSUA_INVALID_ID;
        EXPECT_EQ(PJ_SUCCESS, pjsua_acc_add(&config, PJ_FALSE, &acc));
        return acc;
    }

private:
    void poll()
    {
        pj_thread_desc desc;
        pj_thread_t* thread = nullptr;
        std::memset(desc, 0, sizeof desc);
        pj_thread_register("w4regspoll", desc, &thread);
        while (!m_stop)
            pjsua_handle_events(10);
    }

    pjsua_transport_id m_transport = PJSUA_INVALID_ID;
    std::atomic<bool> m_stop{false};
    std::thread m_poller;
};

pj_time_val in(std::chrono::milliseconds ms)
{
    pj_time_val at;
    pj_gettickcount(&at);
    at.msec += static_cast<long>(ms.count());
    pj_time_val_normalize(&at);
    return at;
}

// Tends until none is kept or the limit; the changes gathered.
bool tendUntilNoneKept(w4sua_kept_changes& changes, std::chrono::milliseconds limit = std::chrono::seconds(10))
{
    return waitFor(
        [&] {
            w4sua_registrations_tend(false, &changes);
            return w4sua_registrations_count() == 0;
        },
        limit);
}

// The account's registration is kept, and the account deleted, while its
// REGISTER is held.
bool keepAndDelete(pjsua_acc_id acc, const pj_time_val& deadline, w4sua_kept_changes* changes)
{
    const bool kept = w4sua_registrations_keep(acc, deadline, changes);
    EXPECT_EQ(PJ_SUCCESS, pjsua_acc_del(acc));
    return kept;
}

} // namespace

// How a kept registration ends as its REGISTER's answer says: a binding the
// answer made is taken back; a refusal, or a challenge (which is not
// answered: the REGISTER made no binding, and a retry with credentials
// would make one for a deleted account), is let go without an un-REGISTER;
// an answer still awaited at the deadline is given up with a warning, and
// its late answer finds nothing of ours.
TEST(SuaRegistrations, AKeptRegistrationEndsAsItsAnswerSays)
{
    struct Case {
        const char* name;
        int answer;
        std::chrono::milliseconds deadline;
        bool answerAfterDeadline;
        unsigned removals;
        bool warned;
    };
    const Case cases[] = {
        {"answered 200", 200, std::chrono::seconds(10), false, 1, false},
        {"challenged", 401, std::chrono::seconds(10), false, 0, false},
        {"refused", 403, std::chrono::seconds(10), false, 0, false},
        {"answered after the deadline", 200, std::chrono::milliseconds(300), true, 0, true},
        {"challenged after the deadline", 401, std::chrono::milliseconds(300), true, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HoldingRegistrar registrar;
        ASSERT_TRUE(registrar.bound());
        Phone phone;
        const pjsua_acc_id acc = phone.registerAccount("alice", registrar.port());
        ASSERT_TRUE(waitFor([&] { return registrar.held() == 1; }));
        w4sua_kept_changes changes;
        ASSERT_TRUE(keepAndDelete(acc, in(c.deadline), &changes));
        EXPECT_EQ(1u, w4sua_registrations_count());
        EXPECT_EQ(std::vector<pjsua_transport_id>{phone.transport()}, w4sua_registrations_transports());
        if (c.answerAfterDeadline) {
            // Let go at its deadline while its REGISTER is still on its way.
            EXPECT_TRUE(tendUntilNoneKept(changes, std::chrono::seconds(3)));
            EXPECT_EQ(1u, registrar.held());
        }
        registrar.answerHeld(c.answer);
        EXPECT_TRUE(tendUntilNoneKept(changes));
        EXPECT_TRUE(waitFor([&] { return registrar.held() == 0; }));
        // What else would follow has time to come.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_EQ(c.removals, registrar.removals());
        // Only a 200 after the deadline binds (warned of); a challenge then
        // is not answered either.
        if (c.answer != 200 || !c.answerAfterDeadline) {
            EXPECT_EQ(std::vector<std::string>{}, registrar.bindings());
        }
        EXPECT_EQ(std::vector<pjsua_transport_id>{phone.transport()}, changes.released);
        EXPECT_EQ(c.warned ? 1u : 0u, changes.warnings.size());
        if (c.warned && !changes.warnings.empty()) {
            EXPECT_NE(std::string::npos, changes.warnings[0].find("the registrar may keep its binding"))
                << changes.warnings[0];
        }
    }
}

// More registrations kept than the bound: the oldest is given up (its
// binding may stay, which is warned of), the others are still taken back.
// Challenged instead, none answers the challenge, the one given up neither
// (pjsip's client would, even once destroyed), and nothing is bound.
TEST(SuaRegistrations, BeyondTheBoundTheOldestIsGivenUp)
{
    for (const int answer : {200, 401}) {
        SCOPED_TRACE(answer);
        HoldingRegistrar registrar;
        ASSERT_TRUE(registrar.bound());
        Phone phone;
        w4sua_kept_changes changes;
        const unsigned total = W4SUA_MAX_KEPT_REGISTRATIONS + 1;
        for (unsigned i = 1; i <= total; ++i) {
            const pjsua_acc_id acc = phone.registerAccount("user" + std::to_string(i), registrar.port());
            ASSERT_TRUE(waitFor([&] { return registrar.held() == i; })) << i;
            ASSERT_TRUE(keepAndDelete(acc, in(std::chrono::seconds(20)), &changes)) << i;
        }
        EXPECT_EQ(W4SUA_MAX_KEPT_REGISTRATIONS, w4sua_registrations_count());
        ASSERT_EQ(1u, changes.warnings.size());
        EXPECT_NE(std::string::npos, changes.warnings[0].find("too many unanswered REGISTERs")) << changes.warnings[0];
        EXPECT_EQ(std::vector<pjsua_transport_id>{phone.transport()}, changes.released);
        registrar.answerHeld(answer);
        EXPECT_TRUE(tendUntilNoneKept(changes));
        EXPECT_TRUE(waitFor([&] { return registrar.held() == 0; }));
        if (answer == 200) {
            EXPECT_TRUE(waitFor([&] { return registrar.removals() == W4SUA_MAX_KEPT_REGISTRATIONS; }));
            // Only the one given up is still bound.
            EXPECT_TRUE(waitFor([&] { return registrar.bindings().size() == 1; }));
            const std::vector<std::string> bindings = registrar.bindings();
            ASSERT_EQ(1u, bindings.size());
            EXPECT_EQ(0u, bindings[0].find("sip:user1@")) << bindings[0];
        } else {
            // What else would follow has time to come.
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            EXPECT_EQ(std::vector<std::string>{}, registrar.bindings());
            EXPECT_EQ(0u, registrar.removals());
        }
    }
}

// The phone ends while a registration is kept: an answer that comes within
// the end is taken back before pjsua is destroyed; one that never comes is
// given up, and the end stays within its budget.
TEST(SuaRegistrations, ThePhonesEndTakesBackAKeptRegistration)
{
    struct Case {
        const char* name;
        std::chrono::milliseconds answerAfter; // 0: never
        unsigned removals;
    };
    const Case cases[] = {
        {"answered during the end", std::chrono::milliseconds(300), 1},
        {"never answered", std::chrono::milliseconds(0), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HoldingRegistrar registrar;
        ASSERT_TRUE(registrar.bound());
        Phone phone;
        const pjsua_acc_id acc = phone.registerAccount("alice", registrar.port());
        ASSERT_TRUE(waitFor([&] { return registrar.held() == 1; }));
        ASSERT_TRUE(keepAndDelete(acc, in(std::chrono::seconds(20)), nullptr));
        phone.stopPolling();
        std::thread answering;
        if (c.answerAfter.count() > 0)
            answering = std::thread([&] {
                std::this_thread::sleep_for(c.answerAfter);
                registrar.answerHeld(200);
            });
        pj_time_val start;
        pj_gettickcount(&start);
        const auto began = Clock::now();
        EXPECT_EQ(PJ_SUCCESS, w4sua_phone_end(start));
        // Within the end's budget, with room for a loaded machine.
        EXPECT_LT(Clock::now() - began, std::chrono::milliseconds(W4SUA_SHUTDOWN_BUDGET_MS + 1000));
        EXPECT_EQ(0u, w4sua_registrations_count());
        if (answering.joinable())
            answering.join();
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_EQ(c.removals, registrar.removals());
        if (c.removals > 0) {
            EXPECT_EQ(std::vector<std::string>{}, registrar.bindings());
        }
    }
}

// Making room: while pjsua has no room for another account, the waiting
// account due soonest gives way first, its registration kept; one whose
// REGISTER was answered and failed meanwhile has none, and gives way all
// the same; the others stay while there is room.
TEST(SuaRegistrations, MakingRoomMovesTheAccountsDueSoonestOut)
{
    HoldingRegistrar registrar;
    ASSERT_TRUE(registrar.bound());
    Phone phone;
    std::vector<pjsua_acc_id> accounts;
    for (unsigned i = 1; i <= PJSUA_MAX_ACC; ++i) {
        accounts.push_back(phone.registerAccount("user" + std::to_string(i), registrar.port()));
        ASSERT_TRUE(waitFor([&] { return registrar.held() == i; })) << i;
    }
    // user2's REGISTER fails: pjsua lets go of its registration client.
    registrar.answerHeld(403, "user2");
    ASSERT_TRUE(waitFor([&] { return registrar.held() == PJSUA_MAX_ACC - 1; }));
    ASSERT_TRUE(waitFor([&] {
        pjsua_acc_info info;
        return pjsua_acc_get_info(accounts[1], &info) == PJ_SUCCESS && info.status == 403;
    }));
    // Waiting: user1 due last, user2 due first, user3 second.
    const std::vector<w4sua_waiting_account> waiting = {
        {accounts[0], in(std::chrono::seconds(30))},
        {accounts[1], in(std::chrono::seconds(10))},
        {accounts[2], in(std::chrono::seconds(20))},
    };
    std::vector<std::pair<pjsua_acc_id, bool>> removed;
    w4sua_kept_changes changes;
    const auto remove = [&](pjsua_acc_id acc, bool kept) {
        removed.emplace_back(acc, kept);
        EXPECT_EQ(PJ_SUCCESS, pjsua_acc_del(acc));
    };
    w4sua_registrations_make_room(waiting, remove, &changes);
    const std::vector<std::pair<pjsua_acc_id, bool>> first = {{accounts[1], false}};
    EXPECT_EQ(first, removed);
    // pjsua is full again (the new account may have the id user2 had): the
    // next due gives way, its registration kept.
    phone.registerAccount("user9", registrar.port());
    removed.clear();
    w4sua_registrations_make_room({waiting[0], waiting[2]}, remove, &changes);
    const std::vector<std::pair<pjsua_acc_id, bool>> second = {{accounts[2], true}};
    EXPECT_EQ(second, removed);
    EXPECT_EQ(1u, w4sua_registrations_count());
    EXPECT_TRUE(pjsua_acc_is_valid(accounts[0]));
    // Its REGISTER's answer is taken back; the accounts' own are not.
    registrar.answerHeld(200, "user3");
    EXPECT_TRUE(tendUntilNoneKept(changes));
    EXPECT_TRUE(waitFor([&] { return registrar.removals() == 1; }));
    EXPECT_EQ(std::vector<std::string>{}, changes.warnings);
}

// A new account of a kept registration's user on its UDP transport has its
// Contact: that registration is let go without an un-REGISTER, which would
// take the new account's binding away; another user's is still taken back,
// as is the user's when the new account registers elsewhere (its binding
// there is not the new account's).
TEST(SuaRegistrations, ANewAccountWithItsContactKeepsTheBinding)
{
    HoldingRegistrar registrar;
    ASSERT_TRUE(registrar.bound());
    HoldingRegistrar elsewhere;
    ASSERT_TRUE(elsewhere.bound());
    Phone phone;
    w4sua_kept_changes changes;
    for (const std::string user : {"alice", "bob"}) {
        const pjsua_acc_id acc = phone.registerAccount(user, registrar.port());
        ASSERT_TRUE(waitFor([&] { return registrar.held() == (user == "alice" ? 1u : 2u); })) << user;
        ASSERT_TRUE(keepAndDelete(acc, in(std::chrono::seconds(20)), &changes)) << user;
    }
    const pjsua_acc_id other = phone.addAccount("alice", elsewhere.port());
    w4sua_registrations_leave_binding_to(other, &changes);
    EXPECT_EQ(2u, w4sua_registrations_count());
    EXPECT_EQ(std::vector<pjsua_transport_id>{}, changes.released);
    EXPECT_EQ(PJ_SUCCESS, pjsua_acc_del(other));
    const pjsua_acc_id again = phone.addAccount("alice", registrar.port());
    w4sua_registrations_leave_binding_to(again, &changes);
    EXPECT_EQ(1u, w4sua_registrations_count());
    EXPECT_EQ(std::vector<pjsua_transport_id>{phone.transport()}, changes.released);
    registrar.answerHeld(200);
    EXPECT_TRUE(tendUntilNoneKept(changes));
    EXPECT_TRUE(waitFor([&] { return registrar.removals() == 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(1u, registrar.removals());
    const std::vector<std::string> bindings = registrar.bindings();
    ASSERT_EQ(1u, bindings.size());
    EXPECT_EQ(0u, bindings[0].find("sip:alice@")) << bindings[0];
}

// The REGISTER's answer crosses the keeping: whether pjsua took it before
// the registration was taken out of the account, while, or the kept
// registration took it after, the binding it made is taken back.
TEST(SuaRegistrations, AnAnswerCrossingTheKeepingIsTakenBack)
{
    HoldingRegistrar registrar;
    ASSERT_TRUE(registrar.bound());
    Phone phone;
    const unsigned rounds = 24;
    for (unsigned round = 0; round < rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const pjsua_acc_id acc = phone.registerAccount("user" + std::to_string(round), registrar.port());
        ASSERT_TRUE(waitFor([&] { return registrar.held() == 1; }));
        registrar.answerHeld(200);
        // From at once to well after the answer has come (the registrar
        // answers within 10 ms).
        std::this_thread::sleep_for(std::chrono::microseconds(round * 1000));
        w4sua_kept_changes changes;
        ASSERT_TRUE(keepAndDelete(acc, in(std::chrono::seconds(10)), &changes));
        EXPECT_TRUE(tendUntilNoneKept(changes));
        EXPECT_TRUE(waitFor([&] { return registrar.removals() == round + 1; }));
        EXPECT_EQ(std::vector<std::string>{}, registrar.bindings());
        EXPECT_EQ(std::vector<std::string>{}, changes.warnings);
    }
}

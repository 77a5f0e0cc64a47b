#pragma once

// The fake-engine service as the account and call tests drive it: phones,
// accounts, engine reports, and the events of one object in order.

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "W4FakeEngineService.h"

namespace W4Test {

struct Softphone : FakeEngineService {
    // Accounts may use the domain 127.0.0.1.
    explicit Softphone(std::map<std::string, std::string> environment = {})
        : FakeEngineService(withDomains(environment)) {}

    static std::map<std::string, std::string> withDomains(std::map<std::string, std::string> environment) {
        environment["W4_SOFTPHONE_ALLOWED_DOMAINS"] = "127.0.0.1";
        return environment;
    }

    // Raises an engine report and waits until the service has handled it.
    void report(const std::string& command) {
        EXPECT_EQ("ok", control(command)) << command;
        sync();
    }

    // Returns once the main event loop has run the work queued before.
    void sync() {
        if (!firstPhone.empty())
            get(firstPhone, "state");
    }

    // The lines the engine recorded since the last call.
    std::string newRecord() {
        const std::string all = record();
        const std::string fresh = all.substr(std::min(seen, all.size()));
        seen = all.size();
        return fresh;
    }

    // Waits until the record holds the line; false when it never does.
    bool waitRecord(const std::string& line, std::chrono::seconds timeout = std::chrono::seconds(20)) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            if (("\n" + record()).find("\n" + line + "\n") != std::string::npos)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    std::string phone(const std::string& contextId) {
        const std::string id =
            unquoted(post("softphone", "createPhone",
                          R"({"contextId":")" + contextId + R"(","engine":"counterpath","version":"1.4090.0"})"));
        if (firstPhone.empty())
            firstPhone = id;
        return id;
    }

    static std::string accountOptions(const std::string& username, const std::string& more = std::string()) {
        return R"({"username":")" + username + R"(","password":"secret","domain":"127.0.0.1","protocol":"udp")" + more +
               "}";
    }

    // A new account's object id.
    std::string account(const std::string& phoneId, const std::string& username) {
        return unquoted(post(phoneId, "account", accountOptions(username)));
    }

    // Registers the account and reports it registered through the registrar.
    void registerAccount(const std::string& accountId, int engineId, const std::string& registrar = Registrar) {
        EXPECT_EQ("true", post(accountId, "register"));
        report("registered " + std::to_string(engineId) + " " + registrar);
        EXPECT_EQ(R"("registered")", get(accountId, "state"));
        eventsOf(accountId);
    }

    // The next event of the object, waiting for it; "<no event>" when none comes.
    std::string nextEvent(const std::string& objectId) {
        const std::string tag = R"("objectId":")" + objectId + "\"";
        for (auto it = events.begin(); it != events.end(); ++it)
            if (it->find(tag) != std::string::npos) {
                const std::string found = *it;
                events.erase(it);
                return found;
            }
        return waitEvent(tag);
    }

    // The events of the object that arrived up to now, in order, and forgets them.
    std::vector<std::string> eventsOf(const std::string& objectId) {
        get(objectId, "state"); // runs on the main event loop, after every event raised before
        const std::string tag = R"("objectId":")" + objectId + "\"";
        std::vector<std::string> found;
        for (auto it = events.begin(); it != events.end();) {
            if (it->find(tag) != std::string::npos) {
                found.push_back(*it);
                it = events.erase(it);
            } else {
                ++it;
            }
        }
        return found;
    }

    static std::string event(const std::string& objectId, const std::string& name, const std::string& data) {
        return R"({"event":{"data":)" + data + R"(,"name":")" + name + R"(","objectId":")" + objectId + "\"}}";
    }

    static std::string error(const std::string& what, const std::string& details = std::string()) {
        return R"({"details":")" + details + R"(","what":")" + what + "\"}";
    }

    static constexpr const char* Registrar = "127.0.0.1:5060";

    std::string firstPhone;
    size_t seen = 0;
};

} // namespace W4Test

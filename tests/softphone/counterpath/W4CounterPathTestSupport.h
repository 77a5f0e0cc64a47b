/*
 * Starts the service as a child process with the SDK's in-process back end and talks to it over
 * its pipes, its SDK control socket and its audio control socket. The constructor waits for the
 * ready event before any request goes out. Requests carry ids counted up in nextId, and their
 * answers are cut down to the bare response JSON. The journal helpers share the offset seen:
 * newJournal and calls advance it, while waitJournal only searches past it. eventsOf flushes
 * pending events with a request on firstPhone, so a phone must be created first.
 */
#pragma once

// The service with its "counterpath" engine, driven over its pipes: the SDK's
// journal and test control, the audio system's control, and short forms of
// requests.

#include <chrono>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "W4FakeEngineService.h"

namespace W4Test {

struct CounterPathService : ServiceProcess {
    // The constructor waits up to 20 seconds for the first message. A wrong or missing one only
    // fails the check ("<nothing>" when nothing came), so the object is still built.
    explicit CounterPathService(std::map<std::string, std::string> environment = {})
        : ServiceProcess(serviceBinary(), withSdk(environment)) {
        auto ready = client.receive(std::chrono::seconds(20));
        EXPECT_EQ(R"({"event":{"data":["1.4090.0"],"name":"ready","objectId":"softphone"}})",
                  ready ? *ready : "<nothing>");
    }

    // The map comes by value, so the caller's map is left as it was. The journal, both sockets and
    // the allowed domain are always overwritten; only the back end keeps a value the caller set.
    static std::map<std::string, std::string> withSdk(std::map<std::string, std::string> environment) {
        environment["W4_CPSDK_JOURNAL"] = "../journal.txt";
        // The SDK's rules with its in-process back end, driven by its test control.
        if (!environment.count("W4_CPSDK_BACKEND"))
            environment["W4_CPSDK_BACKEND"] = "local";
        environment["W4_CPSDK_CONTROL_SOCKET"] = "../sdk.sock";
        environment["W4_AUDIO_CONTROL_SOCKET"] = "../audio.sock";
        environment["W4_SOFTPHONE_ALLOWED_DOMAINS"] = "127.0.0.1";
        return environment;
    }

    // One command to the SDK's test control; its one-line reply.
    std::string sdk(const std::string& command) { return socketCommand((dir / "sdk.sock").string(), command); }
    // One command to the audio system's control.
    std::string audio(const std::string& command) { return socketCommand((dir / "audio.sock").string(), command); }

    std::string journal() { return readFile(dir / "journal.txt"); }

    // The journal's lines since the last call.
    std::vector<std::string> newJournal() {
        // The whole file is read on each call, and only complete lines after seen are taken. A
        // last line without '\n' is left for the next call because seen stops at its start, and
        // min covers a file that got shorter.
        const std::string all = journal();
        std::vector<std::string> lines;
        size_t start = std::min(seen, all.size());
        for (size_t end; (end = all.find('\n', start)) != std::string::npos; start = end + 1)
            lines.push_back(all.substr(start, end - start));
        seen = start;
        return lines;
    }

    // The journal lines of one operation, since the last newJournal().
    std::vector<std::string> calls(const std::string& name) {
        // The match is a prefix test that includes the closing quote, so "dial" does not match a
        // "dialX" line. Lines of other operations are consumed too and won't be returned again.
        std::vector<std::string> found;
        for (const std::string& line : newJournal())
            if (line.find("{\"call\":\"" + name + "\"") == 0)
                found.push_back(line);
        return found;
    }

    // Waits until the journal holds a line with the text; the line, or "".
    std::string waitJournal(const std::string& text, std::chrono::seconds timeout = std::chrono::seconds(10)) {
        // seen is never advanced here, so the same line can be found again. The whole line holding
        // the text is returned; when it has no '\n' yet, find gives npos and substr takes the rest
        // of the file. The journal is polled every 20 ms.
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            const std::string all = journal();
            const size_t at = all.find(text, seen);
            if (at != std::string::npos) {
                const size_t start = all.rfind('\n', at);
                return all.substr(start == std::string::npos ? 0 : start + 1,
                                  all.find('\n', at) - (start == std::string::npos ? 0 : start + 1));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return std::string();
    }

    std::string request(const std::string& objectId, const std::string& attrName, const std::string& verb,
                        const std::string& argsJson = std::string()) {
        // Pre-increment makes the first id "1".
        return call(std::to_string(++nextId), objectId, attrName, verb, argsJson);
    }
    std::string get(const std::string& objectId, const std::string& attrName) {
        return responseOf(request(objectId, attrName, "get"));
    }
    std::string post(const std::string& objectId, const std::string& attrName,
                     const std::string& argsJson = std::string()) {
        return responseOf(request(objectId, attrName, "post", argsJson));
    }

    // The whole frame must match, with hostId "h", and the raw response JSON is returned. Anything
    // else, such as an error frame, becomes a "<not a response: …>" text, so a test comparing it
    // fails while showing the frame.
    static std::string responseOf(const std::string& answer) {
        std::smatch match;
        if (std::regex_match(answer, match, std::regex(R"(\{"hostId":"h","id":"[^"]*","response":(.*)\})")))
            return match[1];
        return "<not a response: " + answer + ">";
    }

    static std::string unquoted(const std::string& text) {
        // Only the first character is checked; the last one is dropped unseen, and escapes inside
        // stay as they are.
        return text.size() >= 2 && text.front() == '"' ? text.substr(1, text.size() - 2) : text;
    }

    // Collects every quoted string in order; for ["a","b"] that gives a, b.
    static std::vector<std::string> idsOf(const std::string& list) {
        std::vector<std::string> ids;
        const std::regex id("\"([^\"]+)\"");
        for (std::sregex_iterator it(list.begin(), list.end(), id), end; it != end; ++it)
            ids.push_back((*it)[1]);
        return ids;
    }

    std::string phone(const std::string& contextId = "c") {
        const std::string id = unquoted(post(
            "softphone", "createPhone",
            R"({"contextId":")" + contextId + R"(","engine":"counterpath","version":"1.4090.0"})"));
        // The first phone is kept for eventsOf's flushing request.
        if (firstPhone.empty())
            firstPhone = id;
        return id;
    }

    static std::string accountOptions(const std::string& username, const std::string& more = std::string()) {
        // more is pasted in before the closing brace, so it has to start with a comma, e.g.
        // R"(,"x":1)".
        return R"({"username":")" + username + R"(","password":"secret","domain":"127.0.0.1","protocol":"udp")" +
               more + "}";
    }

    std::string account(const std::string& phoneId, const std::string& username,
                        const std::string& more = std::string()) {
        return unquoted(post(phoneId, "account", accountOptions(username, more)));
    }

    // Waits until the object's property reads the value; its last reading.
    std::string waitProperty(const std::string& objectId, const std::string& attrName, const std::string& value,
                             std::chrono::seconds timeout = std::chrono::seconds(10)) {
        // Compares raw JSON, so a string value needs its quotes. The last reading is returned even
        // on timeout, so the caller's check shows what was read.
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        std::string last;
        while (std::chrono::steady_clock::now() < deadline) {
            last = get(objectId, attrName);
            if (last == value)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return last;
    }

    // The events of the object that arrived up to now, in order, and forgets them.
    std::vector<std::string> eventsOf(const std::string& objectId) {
        get(firstPhone, "state"); // runs on the main event loop, after every event raised before
        // Matching events are removed; events of other objects stay for later calls.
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
        // Builds the frame with keys in the same order as the ready frame the constructor expects,
        // so results can be compared as plain text.
        return R"({"event":{"data":)" + data + R"(,"name":")" + name + R"(","objectId":")" + objectId + "\"}}";
    }

    // nextId is the last id sent, seen is the journal offset up to which lines have been taken,
    // and firstPhone is the id used by eventsOf.
    int nextId = 0;
    size_t seen = 0;
    std::string firstPhone;
};

} // namespace W4Test

// docs/client-protocol.md against the service: every property and method the
// service's objects register is in the document's table for that object, and
// the document's worked session, replayed frame by frame against the service
// with kamailio and baresip on loopback, gets the answers and events shown.

#include <chrono>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "W4BaresipPeer.h"
#include "W4Kamailio.h"
#include "W4ServiceClient.h"
#include "W4ServiceFixture.h"
#include "W4TestSupport.h"

namespace {

using namespace std::chrono_literals;
namespace fs = boost::filesystem;

const char DocumentPath[] = W4_TEST_SOURCE_DIR "/docs/client-protocol.md";
// The registrar address the worked session was recorded with.
const char DocumentRegistrar[] = "127.0.0.1:45060";

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> result;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        result.push_back(line);
    return result;
}

std::string trimmed(const std::string& text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string::npos)
        return std::string();
    return text.substr(first, text.find_last_not_of(" \t") + 1 - first);
}

// The names in the first column of the "property" or "method" tables (kind)
// under "### `type`", up to the next heading of that level or above
// ("####" subsections included). Event and option tables do not count.
std::set<std::string> documentedNames(const std::string& document, const std::string& type, const std::string& kind) {
    std::set<std::string> names;
    bool inside = false;
    std::string table;
    const std::regex header(R"(^\|\s*([a-z]+)\s*\|)");
    const std::regex row(R"(^\|\s*`([A-Za-z]+)`\s*\|)");
    for (const std::string& line : lines(document)) {
        if (line.rfind("### ", 0) == 0 || line.rfind("## ", 0) == 0) {
            inside = line.rfind("### `" + type + "`", 0) == 0;
            table.clear();
            continue;
        }
        std::smatch match;
        if (std::regex_search(line, match, header))
            table = match[1];
        else if (inside && table == kind && std::regex_search(line, match, row))
            names.insert(match[1]);
    }
    return names;
}

// What the service's client objects register: for each object type and kind
// ("property" or "method"), the names, read from the sources that register
// them.
std::map<std::string, std::map<std::string, std::set<std::string>>> registeredNames() {
    std::map<std::string, std::map<std::string, std::set<std::string>>> result;
    const fs::path sources = fs::path(W4_TEST_SOURCE_DIR) / "softphone";
    const std::regex typeName(R"re(apiType\(\) const override \{ return "(\w+)"; \})re");
    const std::regex registration(R"re(register(Property|Method)\("(\w+)")re");
    for (fs::directory_iterator it(sources), end; it != end; ++it) {
        const std::string name = it->path().filename().string();
        if (name.size() < 8 || name.compare(name.size() - 7, 7, "API.cpp") != 0)
            continue;
        const std::string header = W4Test::readFile(it->path().parent_path() / (name.substr(0, name.size() - 4) + ".h"));
        std::smatch type;
        if (!std::regex_search(header, type, typeName))
            continue;
        const std::string source = W4Test::readFile(it->path());
        auto& kinds = result[type[1]];
        for (std::sregex_iterator m(source.begin(), source.end(), registration), stop; m != stop; ++m)
            kinds[(*m)[1] == "Property" ? "property" : "method"].insert((*m)[2]);
    }
    return result;
}

TEST(ClientProtocolDocTest, everyRegisteredPropertyAndMethodIsDocumented) {
    const std::string document = W4Test::readFile(DocumentPath);
    ASSERT_FALSE(document.empty()) << DocumentPath;
    const auto registered = registeredNames();
    // The five kinds of object a client meets.
    for (const char* type : {"softphone", "phone", "account", "call", "device"})
        ASSERT_TRUE(registered.count(type)) << "no registrations found for " << type;
    for (const auto& object : registered) {
        for (const auto& kind : object.second) {
            const std::set<std::string> documented = documentedNames(document, object.first, kind.first);
            for (const std::string& name : kind.second)
                EXPECT_TRUE(documented.count(name))
                    << "the " << kind.first << " \"" << name << "\" of the object \"" << object.first
                    << "\" is registered by the service but not in the " << kind.first << " table under \"### `"
                    << object.first << "`\" in docs/client-protocol.md";
        }
    }
}

// The worked session: the indented lines after "## A worked session" that are
// frames, in order. Typed frames hold "request"; the others are what the
// console printed.
std::vector<std::string> sessionFrames(const std::string& document) {
    std::vector<std::string> frames;
    bool inside = false;
    for (const std::string& line : lines(document)) {
        if (line.rfind("## ", 0) == 0) {
            inside = line == "## A worked session";
            continue;
        }
        const std::string text = trimmed(line);
        if (inside && line.rfind("    {\"", 0) == 0)
            frames.push_back(text);
    }
    return frames;
}

std::string field(const std::string& json, const std::string& key) {
    const std::regex pattern("\"" + key + "\":\"([^\"]*)\"");
    std::smatch match;
    return std::regex_search(json, match, pattern) ? std::string(match[1]) : std::string();
}

// Frames from the service, kept until a step of the session takes them.
class Frames {
public:
    explicit Frames(W4::Tools::ServiceClient& client) : m_client(client) {}

    std::string take(const std::function<bool(const std::string&)>& wanted, std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            for (auto it = m_pool.begin(); it != m_pool.end(); ++it)
                if (wanted(*it)) {
                    const std::string found = *it;
                    m_pool.erase(it);
                    return found;
                }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return "<nothing>";
            if (auto frame = m_client.receive(left))
                m_pool.push_back(*frame);
            else
                return "<nothing>";
        }
    }

private:
    W4::Tools::ServiceClient& m_client;
    std::vector<std::string> m_pool;
};

TEST(ClientProtocolDocTest, theWorkedSessionPlaysAsShown) {
    const std::vector<std::string> frames = sessionFrames(W4Test::readFile(DocumentPath));
    ASSERT_GT(frames.size(), 10u) << "no worked session found in " << DocumentPath;

    W4Test::TempDir dir;
    W4Test::Kamailio::Options registrarOptions;
    registrarOptions.auth = false;
    // One process forwards bob's 180 and 200 in the order bob sent them, so
    // the outgoing call is seen "ringing" before "accepted", as shown.
    registrarOptions.children = 1;
    W4Test::Kamailio registrar(dir / "kamailio", registrarOptions);
    ASSERT_TRUE(registrar.started) << registrar.log();
    W4Test::BaresipPeer bob(dir.str(), "bob");
    W4Test::BaresipOptions bobOptions;
    bobOptions.user = "bob";
    bobOptions.outbound = "sip:" + registrar.address();
    // bob registers within milliseconds, often before the fixture listens for
    // the registration event: its log says it too.
    bob.start(bobOptions);
    ASSERT_TRUE(W4Test::waitUntil([&] { return bob.log().find("200 OK") != std::string::npos; })) << bob.log();

    fs::create_directories(dir / "work");
    std::map<std::string, std::string> environment = W4Test::serviceEnvironment(dir);
    environment["W4_SOFTPHONE_ALLOWED_DOMAINS"] = "127.0.0.1";
    W4::Tools::ServiceClient service;
    ASSERT_TRUE(service.start(W4Test::serviceBinary(), environment, (dir / "work").string()));
    Frames received(service);

    auto local = [&](std::string frame) {
        for (size_t at; (at = frame.find(DocumentRegistrar)) != std::string::npos;)
            frame.replace(at, std::string(DocumentRegistrar).size(), registrar.address());
        return frame;
    };
    // Answers whose value changes from run to run: only their kind is checked.
    std::set<std::string> varying;
    bool dialled = false;
    for (const std::string& documented : frames) {
        const std::string frame = local(documented);
        SCOPED_TRACE(documented);
        if (frame.find("\"request\":") != std::string::npos) {
            ASSERT_TRUE(service.send(frame));
            const std::string attr = field(frame, "attrName");
            if (attr == "version" || attr == "duration")
                varying.insert(field(frame, "id"));
            continue;
        }
        if (frame.rfind("{\"event\":", 0) == 0) {
            if (field(frame, "name") == "log")
                continue;
            // The call the session takes comes from bob.
            if (field(frame, "name") == "incomingCall" && !dialled) {
                ASSERT_TRUE(bob.command("dial", "sip:alice@127.0.0.1").ok) << bob.log();
                dialled = true;
            }
            ASSERT_EQ(frame, received.take([&](const std::string& f) { return f == frame; }, 20s))
                << "registrar: " << registrar.log() << "\nservice log:\n"
                << W4Test::commandOutput("zcat -f " + (dir / "logs" / "TalvoSoftphone").string() +
                                         "/* 2>/dev/null | grep -E 'WARN|ERROR|REGISTER|Registration' | tail -40");
            continue;
        }
        const std::string id = field(frame, "id");
        ASSERT_FALSE(id.empty());
        const std::string answer = received.take(
            [&](const std::string& f) { return f.rfind("{\"event\":", 0) != 0 && field(f, "id") == id; }, 20s);
        if (varying.count(id))
            EXPECT_NE(std::string::npos, answer.find("\"response\":")) << answer;
        else
            ASSERT_EQ(frame, answer);
    }
    service.closeInput();
    EXPECT_EQ(0, service.wait(30s));
}

} // namespace

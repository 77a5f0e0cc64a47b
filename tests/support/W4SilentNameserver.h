#pragma once

// A world where name lookups never get an answer: the current test runs
// again in a network namespace with only loopback (nothing it sends leaves
// the host) and a mount namespace whose /etc/resolv.conf names 127.0.0.1 as
// the one nameserver, where SilentNameserver takes every query and answers
// none. The host name is "localhost", which /etc/hosts holds, so that only
// the names under test reach the nameserver, unless the test names another
// (one /etc/hosts does not hold: the programs' own name is then looked up
// in vain as well).
//
//   if (!std::getenv(W4Test::SilentWorldVariable)) {
//       W4Test::TempDir dir;
//       EXPECT_TRUE(W4Test::passesInSilentWorld(dir));
//       return;
//   }
//   W4Test::SilentNameserver nameserver; ... the test itself ...

#include "W4TestCopy.h"
#include "W4TestSupport.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include <arpa/inet.h>
#include <poll.h>

#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace W4Test {

// Set in the copy of a test that runs in the silent world.
constexpr const char* SilentWorldVariable = "W4_TEST_SILENT_NAMESERVER";

// Runs the current test again in the silent world; the copy ends with this
// process and within two minutes. True when it passed.
inline bool passesInSilentWorld(const TempDir& dir, const std::string& hostName = "localhost") {
    const std::string resolv = (dir / "resolv.conf").string();
    writeFile(resolv, "nameserver 127.0.0.1\noptions timeout:5 attempts:2\n");
    return passesInCopy(
        SilentWorldVariable,
        [&resolv, &hostName] {
            if (::unshare(CLONE_NEWNET | CLONE_NEWNS | CLONE_NEWUTS) != 0 ||
                ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                ::mount(resolv.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0 ||
                ::sethostname(hostName.c_str(), hostName.size()) != 0)
                return false;
            const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
            ifreq request{};
            std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
            if (fd < 0 || ::ioctl(fd, SIOCGIFFLAGS, &request) != 0)
                return false;
            request.ifr_flags |= IFF_UP;
            const bool up = ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
            ::close(fd);
            return up;
        },
        std::chrono::minutes(2));
}

// The nameserver of the silent world: it takes every query on 127.0.0.1:53
// and answers none, until answer() makes it answer every name.
struct SilentNameserver {
    SilentNameserver() {
        fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(53);
        bound = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~SilentNameserver() {
        stop = true;
        if (answering.joinable())
            answering.join();
        if (fd >= 0)
            ::close(fd);
    }
    SilentNameserver(const SilentNameserver&) = delete;
    SilentNameserver& operator=(const SilentNameserver&) = delete;
    // The queries received since the last call.
    int queries() {
        char buffer[1500];
        int count = 0;
        while (::recv(fd, buffer, sizeof buffer, 0) >= 0)
            ++count;
        return count;
    }
    // From now on every query for an IPv4 address (type A) of any name is
    // answered with this address (time to live 0), any other query with no
    // address; queries() then counts nothing; `answered` counts the answers.
    void answer(const std::string& ipv4) {
        in_addr address{};
        ::inet_pton(AF_INET, ipv4.c_str(), &address);
        answering = std::thread([this, address] {
            while (!stop) {
                pollfd ready{fd, POLLIN, 0};
                if (::poll(&ready, 1, 100) <= 0)
                    continue;
                unsigned char query[512];
                sockaddr_in from{};
                socklen_t fromLength = sizeof from;
                const ssize_t size =
                    ::recvfrom(fd, query, sizeof query, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
                // The question: header, name, type and class; what follows is left out.
                size_t end = 12;
                while (size > 12 && end < size_t(size) && query[end] != 0)
                    end += query[end] + 1;
                if (size <= 12 || end + 5 > size_t(size))
                    continue;
                end += 5;
                const bool typeA = query[end - 4] == 0 && query[end - 3] == 1;
                unsigned char reply[600];
                std::memcpy(reply, query, end);
                reply[2] = 0x84 | (query[2] & 0x01); // an authoritative answer, recursion as asked
                reply[3] = 0x80;                     // recursion available, no error
                reply[4] = 0, reply[5] = 1;          // one question
                reply[6] = 0, reply[7] = typeA ? 1 : 0;
                std::memset(reply + 8, 0, 4);
                size_t length = end;
                if (typeA) {
                    const unsigned char record[] = {0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 0, 0, 0, 4};
                    std::memcpy(reply + length, record, sizeof record);
                    length += sizeof record;
                    std::memcpy(reply + length, &address, 4);
                    length += 4;
                }
                ::sendto(fd, reply, length, 0, reinterpret_cast<sockaddr*>(&from), fromLength);
                ++answered;
            }
        });
    }
    int fd = -1;
    bool bound = false;
    std::atomic<bool> stop{false};
    std::atomic<int> answered{0};
    std::thread answering;
};

} // namespace W4Test

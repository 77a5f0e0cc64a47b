#pragma once

// Runs the current test again in a network and mount namespace of its own,
// whose /etc/hosts is the machine's with more lines (a name with the
// addresses the test gives it), and whose loopback is up: the test's peers
// listen on those addresses, and nothing it sends leaves the host.
//
//   if (!W4Test::inHostsWorld("W4_TEST_MY_WORLD", "127.0.0.2
//   pbx.talvo.test\n"))
//       return;

#include "W4TestCopy.h"
#include "W4TestSupport.h"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>

#include <sched.h>
#include <sys/mount.h>

#include <gtest/gtest.h>

namespace W4Test {

// True in the copy, which finds variable set; elsewhere runs the copy (within
// four minutes), records its outcome and answers false.
inline bool inHostsWorld(const char *variable, const std::string &moreHosts) {
  if (std::getenv(variable))
    return true;
  TempDir dir;
  const std::string hosts = (dir / "hosts").string();
  std::ofstream(hosts) << readFile("/etc/hosts") << "\n" << moreHosts;
  EXPECT_TRUE(passesInCopy(
      variable,
      [&hosts] {
        return ::unshare(CLONE_NEWNET | CLONE_NEWNS) == 0 &&
               ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) ==
                   0 &&
               ::mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND,
                       nullptr) == 0 &&
               std::system("ip link set lo up") == 0;
      },
      std::chrono::minutes(4)));
  return false;
}

} // namespace W4Test

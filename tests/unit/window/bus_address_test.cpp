/*
 * The directory holding the session bus socket is taken from a D-Bus address. The path key may
 * stand anywhere among the address's keys, and a trailing slash is ignored. An empty answer means
 * there is no directory to mount.
 */
#include "window/bus_address.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvane {
namespace {

TEST(BusSocketDirectoryTest, TheDirectoryTheSandboxMounts) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"unix:path=/run/user/1000/bus", "/run/user/1000"},
      {"unix:path=/run/user/0/bus,guid=0123456789abcdef", "/run/user/0"},
      {"unix:guid=0123,path=/tmp/x/bus", "/tmp/x"},
      {"unix:path=/tmp/x/bus/", "/tmp/x"},
      {"unix:path=/bus", "/"},
      {"unix:path=bus", "."},
      {"unix:path=/", ""},
      {"unix:path=", ""},
      // No socket path: nothing is mounted for it.
      {"unix:abstract=/tmp/dbus-abc,guid=1", ""},
      {"tcp:host=127.0.0.1,port=4000", ""},
      {"autolaunch:", ""},
      {"", ""},
  };
  for (const auto& [address, dir] : cases) {
    EXPECT_EQ(busSocketDirectory(address), dir) << address;
  }
}

}  // namespace
}  // namespace orvane

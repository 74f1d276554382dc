// The emulated card implements every firewire-cdev ioctl that the installed libraw1394,
// librom1394, libavc1394 and libiec61883 can issue: a missing one would surface only when a
// library first needs it. The libraries' code is searched for the request numbers, computed
// here from the kernel's header.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <link.h>
#include <linux/firewire-cdev.h>

#include <algorithm>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

namespace {

struct Request {
  const char* name;
  unsigned long number;
};

#define REQUEST(name) \
  { #name, name }
const Request kAllRequests[] = {
    REQUEST(FW_CDEV_IOC_GET_INFO),
    REQUEST(FW_CDEV_IOC_SEND_REQUEST),
    REQUEST(FW_CDEV_IOC_ALLOCATE),
    REQUEST(FW_CDEV_IOC_DEALLOCATE),
    REQUEST(FW_CDEV_IOC_SEND_RESPONSE),
    REQUEST(FW_CDEV_IOC_INITIATE_BUS_RESET),
    REQUEST(FW_CDEV_IOC_ADD_DESCRIPTOR),
    REQUEST(FW_CDEV_IOC_REMOVE_DESCRIPTOR),
    REQUEST(FW_CDEV_IOC_CREATE_ISO_CONTEXT),
    REQUEST(FW_CDEV_IOC_QUEUE_ISO),
    REQUEST(FW_CDEV_IOC_START_ISO),
    REQUEST(FW_CDEV_IOC_STOP_ISO),
    REQUEST(FW_CDEV_IOC_GET_CYCLE_TIMER),
    REQUEST(FW_CDEV_IOC_ALLOCATE_ISO_RESOURCE),
    REQUEST(FW_CDEV_IOC_DEALLOCATE_ISO_RESOURCE),
    REQUEST(FW_CDEV_IOC_ALLOCATE_ISO_RESOURCE_ONCE),
    REQUEST(FW_CDEV_IOC_DEALLOCATE_ISO_RESOURCE_ONCE),
    REQUEST(FW_CDEV_IOC_GET_SPEED),
    REQUEST(FW_CDEV_IOC_SEND_BROADCAST_REQUEST),
    REQUEST(FW_CDEV_IOC_SEND_STREAM_PACKET),
    REQUEST(FW_CDEV_IOC_GET_CYCLE_TIMER2),
    REQUEST(FW_CDEV_IOC_SEND_PHY_PACKET),
    REQUEST(FW_CDEV_IOC_RECEIVE_PHY_PACKETS),
    REQUEST(FW_CDEV_IOC_SET_ISO_CHANNELS),
    REQUEST(FW_CDEV_IOC_FLUSH_ISO),
};
#undef REQUEST

std::string pathOf(void* handle) {
  link_map* map = nullptr;
  if (dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0 || !map) return "";
  return map->l_name;
}

// Every immediate operand in the library's machine code, as objdump prints it ("$0xc0282300").
std::set<std::string> immediatesIn(const std::string& library) {
  std::set<std::string> found;
  FILE* pipe = popen(("objdump -d --no-show-raw-insn '" + library + "' 2>/dev/null").c_str(), "r");
  if (!pipe) return found;
  char line[1024];
  while (fgets(line, sizeof line, pipe)) {
    for (const char* at = line; (at = strstr(at, "$0x")); at += 3) {
      size_t length = strspn(at + 1, "0123456789abcdefx");
      found.insert(std::string(at + 1, length));
    }
  }
  pclose(pipe);
  return found;
}

std::string hex(unsigned long number) {
  char text[32];
  snprintf(text, sizeof text, "0x%lx", number);
  return text;
}

TEST(IoctlCoverage, TheCardHandlesEveryRequestTheLibrariesCanIssue) {
  using Handled = const unsigned long* (*)(size_t*);
  auto handledList = reinterpret_cast<Handled>(dlsym(RTLD_DEFAULT, "orvane_kernel_bus_ioctls"));
  ASSERT_NE(handledList, nullptr) << "run with the emulated kernel preloaded (ctest does)";
  size_t count = 0;
  const unsigned long* handled = handledList(&count);
  std::set<unsigned long> implemented(handled, handled + count);

  std::set<std::string> issued;
  for (const char* soname :
       {"libraw1394.so.11", "librom1394.so.0", "libavc1394.so.0", "libiec61883.so.0"}) {
    void* library = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    std::set<std::string> immediates = immediatesIn(pathOf(library));
    if (immediates.empty()) GTEST_SKIP() << "objdump cannot read " << pathOf(library);
    for (const Request& r : kAllRequests) {
      if (!immediates.count(hex(r.number))) continue;
      issued.insert(r.name);
      EXPECT_TRUE(implemented.count(r.number)) << r.name << " (issued by " << soname << ")";
    }
    dlclose(library);
  }
  // The search finds what libraw1394 is known to issue for the daemon's work.
  for (const char* name :
       {"FW_CDEV_IOC_GET_INFO", "FW_CDEV_IOC_SEND_REQUEST", "FW_CDEV_IOC_ALLOCATE",
        "FW_CDEV_IOC_SEND_RESPONSE", "FW_CDEV_IOC_CREATE_ISO_CONTEXT", "FW_CDEV_IOC_QUEUE_ISO",
        "FW_CDEV_IOC_START_ISO", "FW_CDEV_IOC_ALLOCATE_ISO_RESOURCE_ONCE"}) {
    EXPECT_TRUE(issued.count(name)) << name << " was not found in the libraries' code";
  }
  // libraw1394 picks between ALLOCATE_ISO_RESOURCE_ONCE and its neighbour (src/fw.c,
  // iso_resource_modify); the compiler makes the second from the first, so it is not spelled out
  // in the code.
  EXPECT_TRUE(implemented.count(FW_CDEV_IOC_DEALLOCATE_ISO_RESOURCE_ONCE));
  // And the card claims nothing the header does not define.
  for (unsigned long number : implemented) {
    EXPECT_TRUE(std::any_of(std::begin(kAllRequests), std::end(kAllRequests),
                            [&](const Request& r) { return r.number == number; }))
        << hex(number);
  }
}

}  // namespace

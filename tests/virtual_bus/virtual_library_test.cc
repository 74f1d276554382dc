// The virtual libraw1394 offers every raw1394_* function that Debian's libavc1394, librom1394 and
// libiec61883 import: a missing one would surface only when a library first calls it.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <link.h>

#include <cstdio>
#include <set>
#include <string>
#include <vector>

namespace {

// The path a loaded library came from.
std::string pathOf(void* handle) {
  link_map* map = nullptr;
  if (dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0 || !map) return "";
  return map->l_name;
}

std::set<std::string> importedRaw1394Functions(const std::string& library) {
  std::set<std::string> names;
  FILE* pipe = popen(("objdump -T '" + library + "' 2>/dev/null").c_str(), "r");
  if (!pipe) return names;
  char line[512];
  while (fgets(line, sizeof line, pipe)) {
    std::string text(line);
    if (text.find("*UND*") == std::string::npos) continue;
    size_t at = text.find("raw1394_");
    if (at == std::string::npos) continue;
    size_t end = text.find_first_of(" \n", at);
    names.insert(text.substr(at, end - at));
  }
  pclose(pipe);
  return names;
}

TEST(VirtualLibrary, ExportsEveryFunctionTheRealLibrariesImport) {
  void* bus = dlopen("libraw1394.so.11", RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(bus, nullptr) << "this program runs on a libraw1394";
  EXPECT_EQ(pathOf(bus).rfind(VIRTUAL_BUS_LIBRARY_DIR, 0), 0u) << pathOf(bus);
  size_t checked = 0;
  for (const char* soname : {"libavc1394.so.0", "librom1394.so.0", "libiec61883.so.0"}) {
    // Binding every symbol now fails outright when the bus lacks one of them.
    void* client = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(client, nullptr) << dlerror();
    std::set<std::string> imported = importedRaw1394Functions(pathOf(client));
    if (imported.empty()) GTEST_SKIP() << "objdump cannot read " << pathOf(client);
    for (const std::string& name : imported) {
      EXPECT_NE(dlsym(bus, name.c_str()), nullptr) << name << " (imported by " << soname << ")";
      ++checked;
    }
    dlclose(client);
  }
  EXPECT_GE(checked, 25u);
  // Only the API is visible: the bus's own classes stay inside the library.
  EXPECT_EQ(dlsym(bus, "_ZN4vbus3Bus8instanceEv"), nullptr);
  dlclose(bus);
}

}  // namespace

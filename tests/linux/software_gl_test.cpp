// Whether GL can only draw in software: Mesa's switch, and the render nodes
// a GPU driver would offer (plain files stand in for the device nodes).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "linux/software_gl_linux.h"
#include "test_support.h"

namespace {

using platform::softwareGLOnly;

struct GLCase {
  std::string name;
  std::vector<std::string> nodes;
  bool folder;
  const char* force;
  bool software;
};

TEST(SoftwareGL, OnlyARenderNodeAndNoSwitchMeanAGPU) {
  const std::vector<GLCase> cases = {
      {"no device folder", {}, false, nullptr, true},
      {"an empty device folder", {}, true, nullptr, true},
      {"a display node without a render node", {"card0"}, true, nullptr, true},
      {"a render node", {"card0", "renderD128"}, true, nullptr, false},
      {"a render node, software asked for", {"renderD128"}, true, "1", true},
      {"a render node, software asked for in words", {"renderD128"}, true, "TRUE", true},
      {"a render node, the switch off", {"renderD128"}, true, "0", false},
      {"a render node, the switch empty", {"renderD128"}, true, "", false},
  };
  for (const auto& c : cases) {
    TempDir dir;
    std::string dri = dir.path + "/dri";
    if (c.folder) {
      ASSERT_EQ(mkdir(dri.c_str(), 0755), 0);
      for (const auto& node : c.nodes) std::ofstream(dri + "/" + node) << "";
    }
    EXPECT_EQ(softwareGLOnly(c.force, dri), c.software) << c.name;
  }
}

}  // namespace

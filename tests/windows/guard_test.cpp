// The leak guard through the Filtering Platform, as far as the system at hand
// carries it. Wine's fwpuclnt opens no engine (RPC_S_CANNOT_SUPPORT) and has
// no FwpmGetAppIdFromFileName0 at all, so under Wine a raise must fail at its
// first call, leave nothing held and never reach the missing one; the
// filters themselves are shown only by a real, elevated Windows.
#include <gtest/gtest.h>

#include "platform.h"
#include "wide_windows.h"

namespace {

bool runningUnderWine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll && GetProcAddress(ntdll, "wine_get_version");
}

GuardSetup specFor(const std::string& core, const std::string& device = guardTunDevice) {
  GuardSetup setup;
  setup.device = device;
  setup.coreImage = core;
  return setup;
}

const std::string missingCore = "C:\\nowhere\\korvo-missing\\xray.exe";

}  // namespace

// Names that could stand for something else are refused before any call.
TEST(GuardWindows, RefusesADeviceThatIsNotAPlainName) {
  std::string self = platform::narrow(platform::executablePath());
  for (const char* device : {"", "a b", "x\" or 1", "abcdefghijklmnop"}) {
    std::string err = platform::raiseGuard(specFor(self, device));
    EXPECT_NE(err.find("not a plain interface name"), std::string::npos) << device << ": " << err;
  }
  platform::lowerGuard();
}

TEST(GuardWindows, UnderWineTheEngineIsRefusedAndNothingIsHeld) {
  if (!runningUnderWine()) GTEST_SKIP() << "Wine's behaviour";
  std::string self = platform::narrow(platform::executablePath());
  for (int round = 0; round < 2; ++round) {
    std::string err = platform::raiseGuard(specFor(self));
    EXPECT_NE(err.find("guard: FwpmEngineOpen0: "), std::string::npos) << err;
    EXPECT_NE(err.find("(0x000006e4)"), std::string::npos) << err;
    // A missing core would reach FwpmGetAppIdFromFileName0 only after the
    // engine: never here.
    EXPECT_NE(platform::raiseGuard(specFor(missingCore)).find("FwpmEngineOpen0"),
              std::string::npos);
    platform::lowerGuard();
    platform::lowerGuard();
  }
}

TEST(GuardWindows, OnWindowsRaisedReplacedKeptOnAFailedRaiseAndLowered) {
  if (runningUnderWine()) GTEST_SKIP() << "Wine's fwpuclnt opens no engine";
  if (!platform::isElevated()) GTEST_SKIP() << "needs an elevated test run";
  std::string self = platform::narrow(platform::executablePath());
  EXPECT_EQ(platform::raiseGuard(specFor(self)), "");
  EXPECT_EQ(platform::raiseGuard(specFor(self)), "");
  std::string err = platform::raiseGuard(specFor(missingCore));
  EXPECT_NE(err.find("FwpmGetAppIdFromFileName0"), std::string::npos) << err;
  platform::lowerGuard();
  platform::lowerGuard();
}

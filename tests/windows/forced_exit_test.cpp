// The console's control events against the registered clean-up, with the
// real proxy switch: the events that end the process put the proxy back
// first; the others leave it to the window's session-end messages.
#include <gtest/gtest.h>
#include <windows.h>

#include "test_proxy.h"
#include "forced_exit_windows.h"
#include "platform.h"
#include "proxy.h"
#include "proxy_values.h"

TEST(ForcedExit, ConsoleEventsThatEndTheProcessRunTheCleanupFirst) {
  proxytest::Keep keep;
  const proxytest::Values prior = {proxytest::dword(0),
                                   proxytest::text(REG_SZ, L"user:3128"),
                                   proxytest::text(REG_SZ, L"a;b"),
                                   {},
                                   {}};
  ASSERT_EQ(proxytest::write(prior), "");
  struct Case {
    DWORD event;
    bool cleansUp;
  } cases[] = {{CTRL_C_EVENT, true},
               {CTRL_BREAK_EVENT, true},
               {CTRL_CLOSE_EVENT, true},
               {CTRL_LOGOFF_EVENT, false},
               {CTRL_SHUTDOWN_EVENT, false}};
  int runs = 0;
  platform::onForcedExit([&runs] {
    ++runs;
    setProxy(false);
  });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.event);
    runs = 0;
    ASSERT_EQ(setProxy(true), "");
    // Not handled: the system's own handler goes on to end the process.
    EXPECT_FALSE(platform::consoleControl(c.event));
    EXPECT_EQ(runs, c.cleansUp ? 1 : 0);
    proxytest::Values now = proxytest::read();
    EXPECT_EQ(proxytest::describe(now[1]),
              c.cleansUp ? proxytest::describe(prior[1])
                         : proxytest::describe(proxytest::text(REG_SZ, L"127.0.0.1:10809")));
    EXPECT_EQ(proxytest::runOnceCommand().has_value(), !c.cleansUp);
    setProxy(false);
  }
  platform::onForcedExit(nullptr);
  // Nothing registered: the events pass through untouched.
  EXPECT_FALSE(platform::consoleControl(CTRL_CLOSE_EVENT));
}

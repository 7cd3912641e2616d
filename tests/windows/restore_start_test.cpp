// korvo.exe started as the log-on after a session that ended while the proxy
// was on starts it: the saved values go back, and it ends without a window.
#include <gtest/gtest.h>

#include "test_proxy.h"
#include "appdir.h"
#include "korvo_exe.h"
#include "platform.h"
#include "proxy.h"
#include "proxy_values.h"
#include "text.h"

TEST(RestoreStart, PutsTheSavedValuesBackAndEndsWithoutAWindow) {
  if (!korvoexe::built()) GTEST_SKIP() << KORVO_EXE << " is not built";
  proxytest::Keep keep;
  const proxytest::Values prior = {
      proxytest::dword(0),
      proxytest::text(REG_EXPAND_SZ, L"%HOST%:3128"),
      {},
      proxytest::text(REG_SZ, L"http://pac.example/p.pac"),
      platform::StoredValue{true, REG_BINARY, std::string("\x46\0\0\0\x02\0\0\0\x05\0\0\0", 12)}};
  ASSERT_EQ(proxytest::write(prior), "");
  // Switched on, and the session gone without the clean-up: the key, the
  // saved file and the log-on command are as that leaves them.
  ASSERT_EQ(setProxy(true), "");
  std::string saved = joinPath(appDir(), "proxy-saved.json");
  ASSERT_TRUE(fileExists(saved));

  // Any other argument is refused, and nothing is touched.
  korvoexe::Run refused = korvoexe::run(L"--restore-proxy=1", 60000);
  ASSERT_TRUE(refused.ended);
  EXPECT_EQ(refused.status, 1u);
  EXPECT_EQ(proxytest::describe(proxytest::read()[1]),
            proxytest::describe(proxytest::text(REG_SZ, L"127.0.0.1:10809")));

  korvoexe::Run r = korvoexe::run(L"--restore-proxy", 60000);
  ASSERT_TRUE(r.started);
  ASSERT_TRUE(r.ended) << "korvo.exe --restore-proxy is still running";
  EXPECT_EQ(r.status, 0u);
  EXPECT_FALSE(r.windowSeen);
  proxytest::Values after = proxytest::read();
  for (size_t i = 0; i < proxytest::names.size(); ++i)
    EXPECT_EQ(proxytest::describe(after[i]), proxytest::describe(prior[i])) << proxytest::names[i];
  EXPECT_EQ(proxytest::runOnceCommand(), std::nullopt);
  EXPECT_FALSE(fileExists(saved));
  setProxy(false);  // this process's own memory of the values
}

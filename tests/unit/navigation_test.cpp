// Where the window may go from its own page.
#include "navigation.h"

#include <gtest/gtest.h>

namespace {

constexpr const char* page = "http://127.0.0.1:47821";

TEST(Navigation, OnlyThePagesOwnOriginStaysAndOnlyWebAddressesOpenOutside) {
  struct Case {
    const char* url;
    Navigation expected;
  } cases[] = {
      {"http://127.0.0.1:47821/#k3y", Navigation::Stay},
      {"http://127.0.0.1:47821", Navigation::Stay},
      {"HTTP://127.0.0.1:47821/settings?x=1", Navigation::Stay},
      {"http://127.0.0.1:47822/", Navigation::OpenInBrowser},
      {"https://127.0.0.1:47821/", Navigation::OpenInBrowser},
      {"http://localhost:47821/", Navigation::OpenInBrowser},
      {"https://developer.microsoft.com/microsoft-edge/webview2/", Navigation::OpenInBrowser},
      // The page's origin as credentials in front of another host.
      {"http://127.0.0.1:47821@example.com/", Navigation::Refuse},
      // A backslash ends the host as a slash does, in a browser as here.
      {"http://127.0.0.1:47821\\@example.com/", Navigation::Stay},
      {"file:///C:/Windows/System32/calc.exe", Navigation::Refuse},
      {"javascript:alert(1)", Navigation::Refuse},
      {"data:text/html,<p>x</p>", Navigation::Refuse},
      {"ms-settings:network-proxy", Navigation::Refuse},
      {"about:blank", Navigation::Refuse},
      {"http://exa mple.com/", Navigation::Refuse},
      {"http:///path", Navigation::Refuse},
      {"", Navigation::Refuse},
  };
  for (const auto& c : cases) EXPECT_EQ(chooseNavigation(page, c.url), c.expected) << c.url;
}

TEST(Navigation, NothingStaysBeforeThePageIsKnown) {
  EXPECT_EQ(chooseNavigation("", "http://127.0.0.1:47821/"), Navigation::OpenInBrowser);
  EXPECT_EQ(chooseNavigation(urlOrigin("Http://127.0.0.1:47821/#k"), "http://127.0.0.1:47821/x"),
            Navigation::Stay);
  EXPECT_EQ(urlOrigin("Http://LocalHost:1/x"), "http://localhost:1");
}

}  // namespace

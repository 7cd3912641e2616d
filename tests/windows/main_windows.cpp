// Entry of the Windows seam suite: child modes first, then GoogleTest.
#include <windows.h>
// After windows.h, which it needs.
#include <gtest/gtest.h>
#include <shellapi.h>

#include "child_windows.h"

int main(int argc, char** argv) {
  int wargc = 0;
  wchar_t** wargv = CommandLineToArgvW(GetCommandLineW(), &wargc);
  if (wargv && wargc >= 2 && wargv[1][0] == L'-' && wargv[1][1] == L'-' &&
      std::wstring(wargv[1]).rfind(L"--gtest", 0) != 0)
    return runChildMode(wargc, wargv);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

// The proxy switch over the fake Internet-settings key.
#include "proxy.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <thread>

#include "appdir.h"
#include "fake_platform.h"
#include "fake_proxy.h"
#include "filewrite.h"
#include "settings.h"
#include "test_proxy.h"
#include "test_support.h"
#include "text.h"

namespace {

using platform::Value;
using platform::ValueType;

// These helpers fill the three parts of a Value: type, number and text. The part a type has no use
// for stays zero or empty.
Value dword(uint64_t n) {
  return {ValueType::Dword, n, {}};
}
Value qword(uint64_t n) {
  return {ValueType::Qword, n, {}};
}
Value str(const std::string& s) {
  return {ValueType::String, 0, s};
}
Value expand(const std::string& s) {
  return {ValueType::ExpandString, 0, s};
}
// Stands for a value missing from the key, which is not the same as str(""): the first is
// described as "none", the second as "string ".
Value none() {
  return {};
}

// The list a switch-on is expected to write. It contains the service domain that SetUp puts in the
// settings, so the two have to change together.
const char* const bypass = "localhost;127.*;<local>;korvo.example;*.korvo.example";

// Gives each test a reset key and a config folder of its own. The values saved by a switch-on live
// in memory as well as in a file, and memory is shared by all tests in the process, so TearDown
// has to use them up.
class ProxyTest : public ::testing::Test {
 protected:
  TempDir dir;
  BuildSettings before = settings();

  void SetUp() override {
    BuildSettings s = before;
    s.serviceDomain = "korvo.example";
    overrideSettingsForTests(s);
    fake::setConfigDir(dir.path);
    appDir();  // the data folder exists, as it does once the client runs
    fake::resetProxyKey();
  }

  void TearDown() override {
    // Leaves nothing saved for the next test.
    fake::resetProxyKey();
    // Runs while the temporary folder and the test's settings are still in place, since the saved
    // file lies in that folder. The log is cleared afterwards so that these calls do not turn up
    // in the next test.
    setProxy(false);
    fake::clearCalls();
    overrideSettingsForTests(before);
  }

  static void user(const Value& enable, const Value& server, const Value& override) {
    fake::setProxyValue("ProxyEnable", enable);
    fake::setProxyValue("ProxyServer", server);
    fake::setProxyValue("ProxyOverride", override);
  }

  // Describes type and contents together, such as "dword 1" or "string u:1", so a value restored
  // under another type does not pass for equal.
  static std::map<std::string, std::string> key() {
    std::map<std::string, std::string> m;
    for (const char* name : {"ProxyEnable", "ProxyServer", "ProxyOverride"})
      m[name] = fake::describeValue(fake::proxyValue(name));
    return m;
  }

  // The file that holds the user's values between a switch-on and the switch-off that restores
  // them.
  static std::string savedPath() { return joinPath(appDir(), "proxy-saved.json"); }
};

// One setProxy call with the failures in force during it. They are lifted after the step, so a
// later step can show that a retry succeeds.
struct Step {
  bool on;
  // Compared exactly; empty means the call has to succeed.
  std::string wantErr;
  std::string failWrite = {};  // value whose writes fail during this step
  // The error text the open is to fail with, not the name of a value; empty lets it succeed.
  std::string failOpen = {};
  bool failConnection = false;  // the connection's own proxy cannot be set
  std::string loseWrite = {};   // value whose writes are taken and lost during this step
};

// The key is filled with the three starting values, the steps run in order, and want is compared
// once after the last of them.
struct Case {
  std::string name;
  Value enable, server, override;
  std::vector<Step> steps;
  std::map<std::string, std::string> want;
};

// Covers three outcomes of a switch-off: saved values are put back, a proxy pointing at the core
// with nothing saved is only disabled, and any other proxy is left alone. A failed switch-on may
// stop after ProxyEnable was written, so the cases also check that the next switch-off repairs a
// half-made change.
TEST_F(ProxyTest, EdgeCasesLeaveTheKeyAsExpected) {
  // The steps are filled by position: {true, "denied", "ProxyServer"} refuses writes to
  // ProxyServer, while {true, "denied", "", "", true} fails only the connection. The text for a
  // lost write names what was read back, so "ProxyEnable=0" means the old 0 was still there. The
  // QWORD case uses 0x500000001, which is 5 * 4294967296 + 1 = 21474836481; keeping only the low
  // 32 bits would give 1.
  const std::vector<Case> cases = {
      {"two switch-ons then one switch-off",
       dword(0),
       str("user:3128"),
       str("a;b"),
       {{true, ""}, {true, ""}, {false, ""}},
       {{"ProxyEnable", "dword 0"},
        {"ProxyServer", "string user:3128"},
        {"ProxyOverride", "string a;b"}}},
      {"two switch-offs: the second leaves the user's proxy alone",
       dword(1),
       str("user:3128"),
       str("a;b"),
       {{true, ""}, {false, ""}, {false, ""}},
       {{"ProxyEnable", "dword 1"},
        {"ProxyServer", "string user:3128"},
        {"ProxyOverride", "string a;b"}}},
      {"switch-off with nothing saved keeps the user's own enabled proxy",
       dword(1),
       str("other:8080"),
       str("x"),
       {{false, ""}},
       {{"ProxyEnable", "dword 1"},
        {"ProxyServer", "string other:8080"},
        {"ProxyOverride", "string x"}}},
      {"switch-off with nothing saved turns off a proxy left pointing at the core",
       dword(1),
       str("127.0.0.1:10809"),
       str(bypass),
       {{false, ""}},
       {{"ProxyEnable", "dword 0"},
        {"ProxyServer", "string 127.0.0.1:10809"},
        {"ProxyOverride", std::string("string ") + bypass}}},
      {"the user's proxy survives the teardown before a connect, the connect and the disconnect",
       dword(1),
       str("user:3128"),
       str("a;b"),
       {{false, ""}, {true, ""}, {false, ""}},
       {{"ProxyEnable", "dword 1"},
        {"ProxyServer", "string user:3128"},
        {"ProxyOverride", "string a;b"}}},
      {"a switch-on over the core's leftovers saves no proxy as the user's",
       dword(1),
       str("127.0.0.1:10809"),
       str(bypass),
       {{true, ""}, {false, ""}},
       {{"ProxyEnable", "dword 0"}, {"ProxyServer", "none"}, {"ProxyOverride", "none"}}},
      {"no ProxyServer and no ProxyOverride: created, then deleted",
       dword(0),
       none(),
       none(),
       {{true, ""}, {false, ""}},
       {{"ProxyEnable", "dword 0"}, {"ProxyServer", "none"}, {"ProxyOverride", "none"}}},
      {"no ProxyEnable: absent again",
       none(),
       str("u:1"),
       str("o"),
       {{true, ""}, {false, ""}},
       {{"ProxyEnable", "none"}, {"ProxyServer", "string u:1"}, {"ProxyOverride", "string o"}}},
      {"QWORD enable and expandable server keep their types",
       qword(0x500000001ULL),
       expand("%PROXYHOST%:8080"),
       str("o"),
       {{true, ""}, {false, ""}},
       {{"ProxyEnable", "qword 21474836481"},
        {"ProxyServer", "expand %PROXYHOST%:8080"},
        {"ProxyOverride", "string o"}}},
      {"values of other types come back as they were",
       str("1"),
       dword(7),
       {ValueType::Other, 0, {}},
       {{true, ""}, {false, ""}},
       {{"ProxyEnable", "string 1"}, {"ProxyServer", "dword 7"}, {"ProxyOverride", "other 0"}}},
      {"empty values stay empty",
       dword(0),
       str(""),
       str(""),
       {{true, ""}, {false, ""}},
       {{"ProxyEnable", "dword 0"}, {"ProxyServer", "string "}, {"ProxyOverride", "string "}}},
      {"failure at ProxyServer, then a switch-off restores the user's values",
       dword(0),
       str("user:3128"),
       str("a"),
       {{true, "denied", "ProxyServer"}, {false, ""}},
       {{"ProxyEnable", "dword 0"},
        {"ProxyServer", "string user:3128"},
        {"ProxyOverride", "string a"}}},
      {"failure at ProxyEnable when switching on",
       dword(0),
       str("user:3128"),
       str("a"),
       {{true, "denied", "ProxyEnable"}},
       {{"ProxyEnable", "dword 0"},
        {"ProxyServer", "string user:3128"},
        {"ProxyOverride", "string a"}}},
      {"failure at ProxyOverride when switching on is not reported",
       dword(0),
       str("user:3128"),
       str("a"),
       {{true, "", "ProxyOverride"}},
       {{"ProxyEnable", "dword 1"},
        {"ProxyServer", "string 127.0.0.1:10809"},
        {"ProxyOverride", "string a"}}},
      {"a failed restore write is reported and the values stay saved for the next one",
       dword(0),
       str("user:3128"),
       str("a"),
       {{true, ""}, {false, "denied", "ProxyServer"}, {false, ""}},
       {{"ProxyEnable", "dword 0"},
        {"ProxyServer", "string user:3128"},
        {"ProxyOverride", "string a"}}},
      {"a connection that cannot be set fails the switch-on; the switch-off puts all back",
       dword(0),
       str("user:3128"),
       none(),
       {{true, "denied", "", "", true}, {false, ""}},
       {{"ProxyEnable", "dword 0"},
        {"ProxyServer", "string user:3128"},
        {"ProxyOverride", "none"}}},
      {"a mode that does not take fails the switch-on; the switch-off finds the user's values",
       dword(0),
       str("user:3128"),
       str("a"),
       {{true, "настройка не записана (ProxyEnable=0)", "", "", false, "ProxyEnable"}, {false, ""}},
       {{"ProxyEnable", "dword 0"},
        {"ProxyServer", "string user:3128"},
        {"ProxyOverride", "string a"}}},
      {"a server that does not take fails the switch-on; the switch-off puts the mode back",
       dword(0),
       str("user:3128"),
       str("a"),
       {{true, "настройка не записана (ProxyServer=\"user:3128\")", "", "", false, "ProxyServer"},
        {false, ""}},
       {{"ProxyEnable", "dword 0"},
        {"ProxyServer", "string user:3128"},
        {"ProxyOverride", "string a"}}},
      {"a server that does not take, with none before",
       dword(0),
       none(),
       none(),
       {{true, "настройка не записана (ProxyServer absent)", "", "", false, "ProxyServer"},
        {false, ""}},
       {{"ProxyEnable", "dword 0"}, {"ProxyServer", "none"}, {"ProxyOverride", "none"}}},
      {"a restore that does not take is a failed one, and the next puts all back",
       dword(0),
       str("user:3128"),
       str("a"),
       {{true, ""},
        {false, "настройка не записана (ProxyServer=\"127.0.0.1:10809\")", "", "", false,
         "ProxyServer"},
        {false, ""}},
       {{"ProxyEnable", "dword 0"},
        {"ProxyServer", "string user:3128"},
        {"ProxyOverride", "string a"}}},
      {"with nothing saved, a switch-off of the core's proxy that does not take is reported",
       dword(1),
       str("127.0.0.1:10809"),
       str(bypass),
       {{false, "настройка не записана (ProxyEnable=1)", "", "", false, "ProxyEnable"},
        {false, ""}},
       {{"ProxyEnable", "dword 0"},
        {"ProxyServer", "string 127.0.0.1:10809"},
        {"ProxyOverride", std::string("string ") + bypass}}},
      {"key that cannot be opened, in both directions",
       dword(1),
       str("user:3128"),
       str("a"),
       {{true, "access denied", "", "access denied"},
        {false, "access denied", "", "access denied"}},
       {{"ProxyEnable", "dword 1"},
        {"ProxyServer", "string user:3128"},
        {"ProxyOverride", "string a"}}},
      {"a switch-off that cannot open keeps the saved values for the next one",
       dword(0),
       str("user:3128"),
       str("a"),
       {{true, ""}, {false, "gone", "", "gone"}, {false, ""}},
       {{"ProxyEnable", "dword 0"},
        {"ProxyServer", "string user:3128"},
        {"ProxyOverride", "string a"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake::resetProxyKey();
    user(c.enable, c.server, c.override);
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      // A refused write returns an error at once. A lost one, set on the next line, reports
      // success and is noticed only when the value is read back.
      if (!s.failWrite.empty()) fake::failProxyWrite(s.failWrite, "denied");
      if (!s.loseWrite.empty()) fake::loseProxyWrites(s.loseWrite, true);
      fake::failProxyOpen(s.failOpen);
      fake::failConnectionProxy(s.failConnection ? "denied" : "");
      EXPECT_EQ(setProxy(s.on), s.wantErr) << "step " << i;
      // The key has to be closed on every path, the failing ones included.
      EXPECT_FALSE(fake::proxyKeyIsOpen()) << "step " << i;
      // Lifted before the next step, so a failure never reaches further than the call it was meant
      // for.
      fake::failProxyOpen("");
      fake::failConnectionProxy("");
      if (!s.failWrite.empty()) fake::failProxyWrite(s.failWrite, "");
      if (!s.loseWrite.empty()) fake::loseProxyWrites(s.loseWrite, false);
    }
    EXPECT_EQ(key(), c.want);
    // Some cases end switched on or with a restore still pending. Switching off over a reset key
    // uses up those saved values, so the next case cannot restore them as its own.
    fake::resetProxyKey();
    setProxy(false);
  }
}

// Two switch-ons in a row. The first reads and saves the user's values; the second must not, or it
// would save the client's own proxy as the user's.
TEST_F(ProxyTest, SwitchOnReadsOnceWritesInOrderAndNotifies) {
  user(dword(0), str("u:1"), str("o"));
  fake::clearCalls();
  ASSERT_EQ(setProxy(true), "");
  ASSERT_EQ(setProxy(true), "");
  // The order carries the guarantee: the policy is asked before anything is read, and the values
  // are on disk and the log-on restore is requested before the first write. An instance that dies
  // between two writes therefore leaves enough behind to restore from.
  std::vector<std::string> once = {
      "proxy open",
      "proxy policy",
      "proxy read ProxyEnable",
      "proxy read ProxyServer",
      "proxy read ProxyOverride",
      "proxy read stored ProxyEnable",
      "proxy read stored ProxyServer",
      "proxy read stored ProxyOverride",
      "proxy read stored AutoConfigURL",
      "proxy read stored Connections\\DefaultConnectionSettings",
      "giveToUser proxy-saved.json",  // saved before the first change
      "restore at logon on",
      "proxy write ProxyEnable dword 1",
      "proxy write ProxyServer string 127.0.0.1:10809",
      std::string("proxy write ProxyOverride string ") + bypass,
      std::string("connection proxy 127.0.0.1:10809 ") + bypass,
      "notify 39",
      "notify 37",
      // What took, read once the change is durable.
      "proxy read ProxyEnable",
      "proxy read ProxyServer",
      "proxy close",
  };
  // The second call is the first without entries 2 to 10, the reads and the saving. It opens the
  // key and asks for the policy, then goes on from entry 11, "restore at logon on", and repeats
  // the writes, notifications and read-back.
  std::vector<std::string> want = once;
  want.insert(want.end(), {once[0], once[1]});
  want.insert(want.end(), once.begin() + 11, once.end());
  EXPECT_EQ(fake::calls(), want);
}

// The wildcard form needs a dot before the domain, so the bare domain has an entry of its own.
TEST_F(ProxyTest, BypassListHoldsFiveEntriesWithTheDomainTwice) {
  ASSERT_EQ(setProxy(true), "");
  std::string list = fake::proxyValue("ProxyOverride").text;
  std::vector<std::string> entries;
  size_t start = 0;
  // Cuts at each semicolon. A doubled or trailing one would give an empty entry and fail the
  // comparison.
  for (size_t at; (at = list.find(';', start)) != std::string::npos; start = at + 1)
    entries.push_back(list.substr(start, at - start));
  // The last entry has no semicolon after it, so the loop leaves it over.
  entries.push_back(list.substr(start));
  EXPECT_EQ(entries, (std::vector<std::string>{"localhost", "127.*", "<local>", "korvo.example",
                                               "*.korvo.example"}));
}

TEST_F(ProxyTest, SwitchOffWithNothingSavedTouchesOnlyEnableAndNotifies) {
  const std::vector<std::string> reads = {"proxy open", "proxy read ProxyEnable",
                                          "proxy read ProxyServer"};
  const std::vector<std::string> notify = {"notify 39", "notify 37"};
  const std::vector<std::string> close = {"restore at logon off", "proxy close"};
  struct Case {
    Value server;
    // The writes expected between the reads and the notifications.
    std::vector<std::string> writes;
  } cases[] = {
      {str("s:2"), {}},
      {str("127.0.0.1:10809"), {"proxy write ProxyEnable dword 0"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server.text);
    user(dword(1), c.server, str("o"));
    fake::clearCalls();
    ASSERT_EQ(setProxy(false), "");
    // Put together in the order of the calls: reads, writes, notifications, the read-back if there
    // was a write, then the close.
    std::vector<std::string> want = reads;
    want.insert(want.end(), c.writes.begin(), c.writes.end());
    want.insert(want.end(), notify.begin(), notify.end());
    // Only a value written is read back.
    if (!c.writes.empty()) want.push_back("proxy read ProxyEnable");
    want.insert(want.end(), close.begin(), close.end());
    EXPECT_EQ(fake::calls(), want);
  }
}

// ProxyEnable is the first value written, so a refusal there means nothing has changed and there
// is nothing to announce. The key is closed all the same.
TEST_F(ProxyTest, FailureAtEnableSendsNoNotification) {
  user(dword(0), str("u:1"), str("o"));
  fake::failProxyWrite("ProxyEnable", "denied");
  fake::clearCalls();
  EXPECT_EQ(setProxy(true), "denied");
  auto calls = fake::calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "notify 39"), 0);
  EXPECT_EQ(calls.back(), "proxy close");
}

// The switch-off reads back what it wrote after the notification that
// makes it durable: the two values that say which proxy is in force.
TEST_F(ProxyTest, SwitchOffReadsBackEnableAndServerAfterTheNotification) {
  user(dword(0), str("u:1"), str("o"));
  ASSERT_EQ(setProxy(true), "");
  // Drops the switch-on's entries, as the search below would otherwise stop at its notification.
  fake::clearCalls();
  ASSERT_EQ(setProxy(false), "");
  auto calls = fake::calls();
  // The later of the two notifications, so what follows it is the part after the change has been
  // announced.
  auto at = std::find(calls.begin(), calls.end(), "notify 37");
  // Has to end the test on failure, because the range below starts one past this position.
  ASSERT_NE(at, calls.end());
  EXPECT_EQ(
      std::vector<std::string>(at + 1, calls.end()),
      (std::vector<std::string>{"proxy read stored ProxyEnable", "proxy read stored ProxyServer",
                                "restore at logon off", "proxy close"}));
}

// A machine-wide policy puts another proxy setting in force: the switch-on
// refuses before it changes or saves anything, and the teardown's switch-off
// leaves the user's values alone.
TEST_F(ProxyTest, PerMachinePolicyRefusesTheSwitchOn) {
  // An enabled proxy of the user's own, so a switch-off that wrongly took it for the core's would
  // show as ProxyEnable 0.
  user(dword(1), str("user:3128"), str("a"));
  auto before = key();
  fake::setProxyPerMachinePolicy(true);
  fake::clearCalls();
  EXPECT_EQ(setProxy(true), "настройки прокси заданы для всего компьютера политикой");
  // The full list: no value is read and none is written between the policy check and the close.
  EXPECT_EQ(fake::calls(), (std::vector<std::string>{"proxy open", "proxy policy", "proxy close"}));
  EXPECT_FALSE(fileExists(savedPath()));
  EXPECT_FALSE(fake::proxyRestoreAtLogon());
  EXPECT_EQ(fake::connectionProxyValue(), "");
  // Still under the policy. Nothing was saved and the server is not the core's, so the call
  // succeeds without changing a value.
  EXPECT_EQ(setProxy(false), "");
  EXPECT_EQ(key(), before);
}

// A restore that does not take keeps the values saved, on disk too, and the
// restore at the next log-on asked for, as a failed write does.
TEST_F(ProxyTest, ARestoreThatDoesNotTakeKeepsTheSavedFile) {
  user(dword(0), str("user:3128"), str("a"));
  ASSERT_EQ(setProxy(true), "");
  fake::loseProxyWrites("ProxyEnable", true);
  // The 1 is what the switch-on wrote. The restoring 0 was lost, and the read-back finds the old
  // number.
  EXPECT_EQ(setProxy(false), "настройка не записана (ProxyEnable=1)");
  EXPECT_TRUE(fileExists(savedPath()));
  EXPECT_TRUE(fake::proxyRestoreAtLogon());
  fake::loseProxyWrites("ProxyEnable", false);
  // Succeeds from the values kept after the failed try; only then do the file and the log-on
  // request go away, both together.
  EXPECT_EQ(setProxy(false), "");
  EXPECT_FALSE(fileExists(savedPath()));
  EXPECT_FALSE(fake::proxyRestoreAtLogon());
}

// An older client's file whose values do not take stays for the next try,
// which puts them back.
TEST_F(ProxyTest, AnOlderFileThatDoesNotTakeStaysForTheNextTry) {
  user(dword(1), str("127.0.0.1:10809"), str(bypass));
  // The older format has just these three fields, all of them strings, the number included.
  ASSERT_EQ(writeFile(savedPath(), R"({"enable":"0","server":"user:3128","override":"a;b"})", 0600),
            "");
  fake::loseProxyWrites("ProxyServer", true);
  // The message quotes the core's address because that is what the key still holds after the lost
  // write.
  EXPECT_EQ(restoreSavedProxy(), "настройка не записана (ProxyServer=\"127.0.0.1:10809\")");
  EXPECT_TRUE(fileExists(savedPath()));
  fake::loseProxyWrites("ProxyServer", false);
  EXPECT_EQ(restoreSavedProxy(), "");
  EXPECT_EQ(key(), (std::map<std::string, std::string>{{"ProxyEnable", "dword 0"},
                                                       {"ProxyServer", "string user:3128"},
                                                       {"ProxyOverride", "string a;b"}}));
  EXPECT_FALSE(fileExists(savedPath()));
}

// The file appears with the switch-on, readable and writable by its owner alone, and is removed
// once the values are back.
TEST_F(ProxyTest, SavedValuesFileLivesWhileTheProxyIsOn) {
  user(dword(0), str("user:3128"), str("a;b"));
  ASSERT_EQ(setProxy(true), "");
  struct stat st {};
  ASSERT_EQ(stat(savedPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(setProxy(false), "");
  EXPECT_FALSE(fileExists(savedPath()));
}

// The next instance after one that died while connected: the file left
// behind brings the user's values back at start-up, before any request.
TEST_F(ProxyTest, NextStartRestoresValuesLeftInTheFile) {
  user(dword(0), str("user:3128"), str("a;b"));
  ASSERT_EQ(setProxy(true), "");
  // A real saved file is copied here, because the switch-off below deletes it and also clears the
  // values held in memory. With those gone, the restore can only draw on the copy written back
  // later.
  std::string left;
  ASSERT_TRUE(readFile(savedPath(), left));
  ASSERT_EQ(setProxy(false), "");

  // As the dead instance left the key: the client's values in place.
  user(dword(1), str("127.0.0.1:10809"), str(bypass));
  ASSERT_EQ(writeFile(savedPath(), left, 0600), "");
  restoreSavedProxy();
  EXPECT_EQ(key(), (std::map<std::string, std::string>{{"ProxyEnable", "dword 0"},
                                                       {"ProxyServer", "string user:3128"},
                                                       {"ProxyOverride", "string a;b"}}));
  EXPECT_FALSE(fileExists(savedPath()));
}

// A file an older client left holds only the three typed values; they are
// put back as that client would have.
TEST_F(ProxyTest, NextStartRestoresAFileOfAnOlderClient) {
  // Starts from the core's proxy in force, so all three values have to change for the comparison
  // to hold.
  user(dword(1), str("127.0.0.1:10809"), str(bypass));
  ASSERT_EQ(writeFile(savedPath(), R"({"enable":"0","server":"user:3128","override":"a;b"})", 0600),
            "");
  restoreSavedProxy();
  // The enable field "0" was text in the file but comes back as a DWORD.
  EXPECT_EQ(key(), (std::map<std::string, std::string>{{"ProxyEnable", "dword 0"},
                                                       {"ProxyServer", "string user:3128"},
                                                       {"ProxyOverride", "string a;b"}}));
  EXPECT_FALSE(fileExists(savedPath()));
}

// The order matters: the values of each Prior below follow it, and the tests use 3 and 4 as the
// positions of the script URL and the connection settings.
const char* const snapshotNames[] = {"ProxyEnable", "ProxyServer", "ProxyOverride", "AutoConfigURL",
                                     "Connections\\DefaultConnectionSettings"};

// Gives the type number and the bytes in hex, so a DWORD of 0 reads "4:00000000". An empty value
// still shows its type, as in "1:", which keeps it apart from "absent".
std::string describeStored(const platform::StoredValue& v) {
  return v.present ? std::to_string(v.type) + ":" + toHex(v.bytes) : "absent";
}

// Whatever the user had under each of the five names (absent, empty, of any
// type) is there again after a switch-on and a switch-off, byte for byte;
// the log-on restore is asked for exactly while the proxy is on; and the
// same holds when the instance dies while on and the next start restores.
TEST_F(ProxyTest, EveryValueComesBackInPresenceTypeAndBytes) {
  using platform::StoredValue;
  // The length is given because the data contains zero bytes; without it the string would end
  // after the first byte.
  const std::string blob("\x46\0\0\0\x07\0\0\0\x09\0\0\0", 12);
  // One starting state of the key, with a value for each of snapshotNames in the same order; {}
  // stands for an absent one.
  struct Prior {
    std::string name;
    std::vector<StoredValue> values;
  };
  // Type and length need not fit each other, as with type 4 and a single byte. Such a value has to
  // come back unchanged, which it would not if it went through a typed read and write.
  const std::vector<Prior> priors = {
      {"absent", {{}, {}, {}, {}, {}}},
      {"typical",
       {{true, 4, std::string("\1\0\0\0", 4)},
        {true, 1, "user:3128"},
        {true, 1, "a;b"},
        {true, 1, "http://pac.example/p.pac"},
        {true, 3, blob}}},
      {"other types",
       {{true, 11, std::string(8, '\2')},
        {true, 2, "%HOST%:8080"},
        {true, 2, "%DOMAIN%"},
        {true, 2, "%PAC%"},
        {true, 4, std::string("\5\0\0\0", 4)}}},
      {"empty",
       {{true, 4, std::string(4, '\0')},
        {true, 1, ""},
        {true, 1, ""},
        {true, 1, ""},
        {true, 3, ""}}},
      {"odd sizes", {{true, 4, "\1"}, {true, 3, "\0\xff"}, {}, {true, 0, "x"}, {}}},
  };
  // The first round switches off in the same instance, the second imitates a restart that has only
  // the saved file to go by.
  for (bool restart : {false, true}) {
    for (const Prior& p : priors) {
      SCOPED_TRACE(p.name + (restart ? ", restored at the next start" : ""));
      fake::resetProxyKey();
      // Sets the raw stored form, as the typed helpers can express neither odd lengths nor unusual
      // types.
      for (size_t i = 0; i < 5; ++i) fake::setStoredValue(snapshotNames[i], p.values[i]);
      ASSERT_EQ(setProxy(true), "");
      EXPECT_TRUE(fake::proxyRestoreAtLogon());
      // The connection carries its own copy of the server and the bypass list, apart from the
      // three values in the key.
      EXPECT_EQ(fake::connectionProxyValue(), std::string("127.0.0.1:10809 ") + bypass);
      EXPECT_EQ(fake::describeValue(fake::proxyValue("ProxyServer")), "string 127.0.0.1:10809");
      if (restart) {
        std::string left;
        // Read before the switch-off, which deletes the file.
        ASSERT_TRUE(readFile(savedPath(), left));
        ASSERT_EQ(setProxy(false), "");  // forgets the values in memory
        // As the dead instance left the key.
        user(dword(1), str("127.0.0.1:10809"), str(bypass));
        // Gives the last two names contents that differ from every starting state. The restore has
        // to overwrite them, or delete them where the user had nothing.
        fake::setStoredValue(snapshotNames[3], {true, 1, "left behind"});
        fake::setStoredValue(snapshotNames[4], {true, 3, "left behind"});
        ASSERT_EQ(writeFile(savedPath(), left, 0600), "");
        restoreSavedProxy();
      } else {
        ASSERT_EQ(setProxy(false), "");
      }
      // The log-on request is withdrawn on both routes, by the switch-off and by the restore at
      // start-up.
      EXPECT_FALSE(fake::proxyRestoreAtLogon());
      for (size_t i = 0; i < 5; ++i)
        EXPECT_EQ(describeStored(fake::storedValue(snapshotNames[i])), describeStored(p.values[i]))
            << snapshotNames[i];
    }
  }
}

// Over what a dead instance left (the core in force, no saved file) nothing
// is kept as the user's: the connection's settings it wrote are deleted at
// the switch-off, the user's script URL stays.
TEST_F(ProxyTest, LeftoversOfAnEarlierRunAreNotKeptAsTheUsers) {
  // Enabled and pointing at the core with no saved file: the sign that these values are not the
  // user's.
  user(dword(1), str("127.0.0.1:10809"), str(bypass));
  fake::setStoredValue(snapshotNames[3], {true, 1, "http://pac.example/p.pac"});
  fake::setStoredValue(snapshotNames[4], {true, 3, "core"});
  ASSERT_EQ(setProxy(true), "");
  ASSERT_EQ(setProxy(false), "");
  // Server and bypass list are deleted rather than put back, because saving them would have made
  // the core's proxy the user's.
  EXPECT_EQ(key(),
            (std::map<std::string, std::string>{
                {"ProxyEnable", "dword 0"}, {"ProxyServer", "none"}, {"ProxyOverride", "none"}}));
  EXPECT_EQ(describeStored(fake::storedValue(snapshotNames[3])),
            describeStored({true, 1, "http://pac.example/p.pac"}));
  EXPECT_FALSE(fake::storedValue(snapshotNames[4]).present);
}

// Saved values behind a link are someone else's: they never reach the key,
// and the file the link names is left as it was.
TEST_F(ProxyTest, ASavedFileThatIsALinkIsNotRead) {
  TempDir outside;
  std::string target = outside.path + "/saved.json";
  // Valid in the older format and thus acceptable as a plain file, so being a link is the only
  // reason left to ignore it.
  std::string planted = R"({"enable":"1","server":"elsewhere:8080","override":"x"})";
  ASSERT_EQ(writeFile(target, planted, 0644), "");
  // The target lies in a second temporary folder, so the link leads out of the data folder.
  std::filesystem::create_symlink(target, savedPath());
  user(dword(0), str("user:3128"), str("a;b"));
  restoreSavedProxy();
  EXPECT_EQ(fake::describeValue(fake::proxyValue("ProxyServer")), "string user:3128");
  EXPECT_EQ(fileText(target), planted);
}

// A file that is not understood in full is dropped as a whole. Start-up then acts as if nothing
// were saved and only disables the core's proxy.
TEST_F(ProxyTest, UnreadableSavedFileIsIgnored) {
  user(dword(1), str("127.0.0.1:10809"), str(bypass));
  // Despite its name it holds four entries and the closing brace; the ProxyEnable entry put before
  // it makes five. This way each body has a single fault, in that one entry.
  const std::string five =
      R"("ProxyServer":"absent","ProxyOverride":"absent","AutoConfigURL":"absent",)"
      R"("Connections\\DefaultConnectionSettings":"absent"})";
  // The older fields here are sound. They must not serve as a fallback when the newer entries are
  // damaged, or u:1 would end up in the key.
  const std::string head = R"({"enable":"0","server":"u:1","override":"",)";
  // The faulty entries in turn: a digit that is not hex, an odd number of digits, no type, a type
  // with a letter, a type of 99999999999, which is beyond 32 bits, and a bare number where a
  // string belongs.
  for (std::string body :
       {std::string(), std::string("{"), std::string("[]"),
        std::string(R"({"enable":"x","server":"","override":""})"),
        std::string(R"({"enable":1,"server":"a","override":"b"})"),
        head + R"("ProxyEnable":"4:00000000"})",  // one of the five only
        head + R"("ProxyEnable":"4:0g000000",)" + five, head + R"("ProxyEnable":"4:000",)" + five,
        head + R"("ProxyEnable":":00",)" + five, head + R"("ProxyEnable":"x4:00",)" + five,
        head + R"("ProxyEnable":"99999999999:00",)" + five, head + R"("ProxyEnable":4,)" + five}) {
    SCOPED_TRACE(body);
    // Set again for each body, since the round before has switched ProxyEnable off.
    user(dword(1), str("127.0.0.1:10809"), str(bypass));
    ASSERT_EQ(writeFile(savedPath(), body, 0600), "");
    restoreSavedProxy();
    // Nothing to restore: the proxy left pointing at the core is switched off.
    EXPECT_EQ(fake::describeValue(fake::proxyValue("ProxyEnable")), "dword 0");
    // The address is unchanged, so neither the u:1 of the file nor a deletion has reached the key.
    EXPECT_EQ(fake::describeValue(fake::proxyValue("ProxyServer")), "string 127.0.0.1:10809");
  }
}

// The fake's log is the witness: if setProxy calls run one at a time, each "proxy open" is
// followed by its "proxy close" before the next open.
TEST_F(ProxyTest, ConcurrentCallsNeverInterleave) {
  user(dword(0), str("u:1"), str("o"));
  fake::clearCalls();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t] {
      // Adding the thread number shifts the pattern, so on the same round thread 0 switches on
      // while thread 1 switches off.
      for (int i = 0; i < 50; ++i) setProxy((i + t) % 2 == 0);
    });
  for (auto& th : threads) th.join();
  bool open = false;
  for (const auto& c : fake::calls()) {
    if (c == "proxy open") {
      ASSERT_FALSE(open) << "a second call began inside another";
      open = true;
    }
    if (c == "proxy close") open = false;
  }
  // Which call came last is not known, so the proxy may be on or off here. One switch-off restores
  // if needed and the second must change nothing. Finding u:1 afterwards shows that none of the
  // 200 calls saved the core's address as the user's.
  setProxy(false);
  setProxy(false);
  EXPECT_EQ(fake::describeValue(fake::proxyValue("ProxyServer")), "string u:1");
}

}  // namespace

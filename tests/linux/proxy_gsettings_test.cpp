// The proxy switch on the desktop's real GSettings, keyfile backend (and
// dconf, with and without a session bus), in a temporary configuration
// folder. The client side runs in fresh copies of this binary (GSettings
// reads its environment once per process); the desktop's values are set and
// read with the desktop's own gsettings tool.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <thread>

#include "filewrite.h"
#include "platform.h"
#include "proxy.h"
#include "settings.h"
#include "test_proxy.h"
#include "test_support.h"
#include "text.h"

extern char** environ;

namespace {

const char* const childTest = "ProxyGSettingsChild.DISABLED_RunSteps";

// The child: loads what an earlier instance saved, then runs the steps of
// KORVO_PROXY_STEPS ('1' on, '0' off, 'h' hold until killed), writing the
// result of each into the report file.
TEST(ProxyGSettingsChild, DISABLED_RunSteps) {
  const char* steps = std::getenv("KORVO_PROXY_STEPS");
  const char* reportPath = std::getenv("KORVO_PROXY_REPORT");
  if (!steps || !reportPath) GTEST_SKIP() << "runs only as the child of a proxy test";
  restoreSavedProxy();
  std::string report;
  for (const char* s = steps; *s; ++s) {
    if (*s == 'h') {
      ASSERT_EQ(writeFile(reportPath, report + "hold\n", 0600), "");
      for (;;) pause();
    }
    bool on = *s == '1';
    report += std::string(on ? "on:" : "off:") + setProxy(on) + "\n";
  }
  ASSERT_EQ(writeFile(reportPath, report, 0600), "");
}

// Where the desktop keeps its settings: GSettings' keyfile backend, or dconf
// (its database in the configuration folder, written only by its service on
// the session bus).
enum class Backend { Keyfile, Dconf };

struct Desktop {
  TempDir dir;
  Backend backend = Backend::Keyfile;
  // The client has a session bus of its own (dbus-run-session), else none:
  // its address names nothing.
  bool clientBus = false;

  Desktop() = default;
  explicit Desktop(Backend b, bool bus = false) : backend(b), clientBus(bus) {
    mkdir((dir.path + "/run").c_str(), 0700);
  }

  std::string reportPath() const { return dir.path + "/report"; }
  std::string savedPath() const { return dir.path + "/Korvo/proxy-saved.json"; }

  // The settings' environment; the desktop's own tool reads dconf's
  // database without a bus.
  std::vector<std::string> settingsEnv(bool bus) const {
    std::vector<std::string> env = {"XDG_CONFIG_HOME=" + dir.path};
    if (backend == Backend::Keyfile) {
      env.push_back("GSETTINGS_BACKEND=keyfile");
      return env;
    }
    env.insert(env.end(), {"GSETTINGS_BACKEND=dconf", "XDG_RUNTIME_DIR=" + dir.path + "/run"});
    if (!bus) env.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + dir.path + "/no-bus");
    return env;
  }

  std::string gsettings(std::vector<std::string> args) const {
    std::vector<std::string> argv = {"env"};
    for (const auto& e : settingsEnv(false)) argv.push_back(e);
    argv.push_back("gsettings");
    argv.insert(argv.end(), args.begin(), args.end());
    platform::RunResult r = platform::runHidden(argv, true);
    return r.error.empty() ? r.output : "error: " + r.error;
  }
  // dconf takes a change only through its service, on a session bus made
  // for the one call.
  void set(const std::string& schema, const std::string& key, const std::string& value) const {
    std::vector<std::string> call = {"gsettings", "set", schema, key, value};
    if (backend == Backend::Dconf) {
      std::vector<std::string> argv = {"env"};
      for (const auto& e : settingsEnv(true)) argv.push_back(e);
      argv.insert(argv.end(), {"dbus-run-session", "--"});
      argv.insert(argv.end(), call.begin(), call.end());
      platform::RunResult r = platform::runHidden(argv, true);
      ASSERT_EQ(r.error, "");
    } else {
      ASSERT_EQ(gsettings({call.begin() + 1, call.end()}), "");
    }
  }
  // The values the desktop holds, as gsettings prints them.
  std::map<std::string, std::string> values() const {
    std::map<std::string, std::string> m;
    for (const auto& [schema, key] : std::vector<std::pair<std::string, std::string>>{
             {"org.gnome.system.proxy", "mode"},
             {"org.gnome.system.proxy", "autoconfig-url"},
             {"org.gnome.system.proxy", "ignore-hosts"},
             {"org.gnome.system.proxy.http", "host"},
             {"org.gnome.system.proxy.http", "port"},
             {"org.gnome.system.proxy.https", "host"},
             {"org.gnome.system.proxy.https", "port"}})
      m[schema.substr(schema.rfind('.') + 1) + " " + key] =
          std::string(trimSpace(gsettings({"get", schema, key})));
    return m;
  }

  pid_t start(const std::string& steps, const std::vector<std::string>& extraEnv = {}) const {
    auto replaced = [&](const std::string& v) {
      for (const char* name : {"GSETTINGS_", "XDG_CONFIG_HOME=", "XDG_RUNTIME_DIR=",
                               "DBUS_SESSION_BUS_ADDRESS=", "KORVO_PROXY_"})
        if (v.rfind(name, 0) == 0) return true;
      for (const auto& x : extraEnv)
        if (v.rfind(x.substr(0, x.find('=') + 1), 0) == 0) return true;
      return false;
    };
    std::vector<std::string> settings = settingsEnv(clientBus);
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
      if (!replaced(*e)) env.push_back(*e);
    env.insert(env.end(), settings.begin(), settings.end());
    env.insert(env.end(), {"KORVO_PROXY_STEPS=" + steps, "KORVO_PROXY_REPORT=" + reportPath()});
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    std::string self = std::filesystem::read_symlink("/proc/self/exe");
    std::vector<std::string> argv = {self, "--gtest_also_run_disabled_tests",
                                     std::string("--gtest_filter=") + childTest};
    if (clientBus) argv.insert(argv.begin(), {"/usr/bin/dbus-run-session", "--"});
    auto ptrs = [](std::vector<std::string>& v) {
      std::vector<char*> p;
      for (auto& s : v) p.push_back(s.data());
      p.push_back(nullptr);
      return p;
    };
    auto argp = ptrs(argv), envp = ptrs(env);
    std::string log = dir.path + "/child.log";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, argv[0].c_str(), &fa, nullptr, argp.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    return rc == 0 ? pid : -1;
  }

  // Runs the steps in a fresh client to its end; returns its report.
  std::string run(const std::string& steps, const std::vector<std::string>& extraEnv = {}) const {
    std::remove(reportPath().c_str());
    pid_t pid = start(steps, extraEnv);
    if (pid < 0) return "not started";
    int status = 0;
    waitpid(pid, &status, 0);
    std::string report;
    readFile(reportPath(), report);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) report += "child failed";
    return report;
  }
};

std::string coreIgnoreHosts() {
  const std::string& d = settings().serviceDomain;
  return "['localhost', '127.0.0.0/8', '<local>', '" + d + "', '*." + d + "']";
}

std::map<std::string, std::string> userDesktop(const Desktop& desk) {
  desk.set("org.gnome.system.proxy", "mode", "none");
  desk.set("org.gnome.system.proxy", "ignore-hosts", "['localhost', 'intranet.example']");
  desk.set("org.gnome.system.proxy.http", "host", "proxy.user.example");
  desk.set("org.gnome.system.proxy.http", "port", "3128");
  desk.set("org.gnome.system.proxy.https", "host", "proxy.user.example");
  desk.set("org.gnome.system.proxy.https", "port", "3128");
  return desk.values();
}

TEST(ProxyGSettings, SwitchOnPointsTheDesktopAtTheCoreAndOffRestores) {
  Desktop desk;
  auto user = userDesktop(desk);
  ASSERT_EQ(user["proxy mode"], "'none'");

  ASSERT_EQ(desk.run("1"), "on:\n");
  auto on = desk.values();
  EXPECT_EQ(on["proxy mode"], "'manual'");
  EXPECT_EQ(on["http host"], "'127.0.0.1'");
  EXPECT_EQ(on["http port"], "10809");
  EXPECT_EQ(on["https host"], "'127.0.0.1'");
  EXPECT_EQ(on["https port"], "10809");
  EXPECT_EQ(on["proxy ignore-hosts"], coreIgnoreHosts());

  ASSERT_EQ(desk.run("10"), "on:\noff:\n");
  EXPECT_EQ(desk.values(), user);
  EXPECT_FALSE(fileExists(desk.savedPath()));
}

TEST(ProxyGSettings, RoundTripKeepsUserValues) {
  struct Case {
    std::string name;
    std::vector<std::array<std::string, 3>> sets;
  };
  const std::vector<Case> cases = {
      {"untouched desktop", {}},
      {"automatic configuration",
       {{"org.gnome.system.proxy", "mode", "auto"},
        {"org.gnome.system.proxy", "autoconfig-url", "http://wpad.example/wpad.dat"}}},
      {"manual with different HTTP and HTTPS proxies",
       {{"org.gnome.system.proxy", "mode", "manual"},
        {"org.gnome.system.proxy.http", "host", "a.example"},
        {"org.gnome.system.proxy.http", "port", "8000"},
        {"org.gnome.system.proxy.https", "host", "b.example"},
        {"org.gnome.system.proxy.https", "port", "8443"},
        {"org.gnome.system.proxy", "ignore-hosts", "['*.corp.example', '10.0.0.0/8']"}}},
      {"manual HTTP only",
       {{"org.gnome.system.proxy", "mode", "manual"},
        {"org.gnome.system.proxy.http", "host", "::1"},
        {"org.gnome.system.proxy.http", "port", "3128"}}},
      {"no bypass list", {{"org.gnome.system.proxy", "ignore-hosts", "[]"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Desktop desk;
    for (const auto& s : c.sets) desk.set(s[0], s[1], s[2]);
    auto user = desk.values();
    ASSERT_EQ(desk.run("110"), "on:\non:\noff:\n");
    // An empty bypass list is the user's too, and comes back empty.
    EXPECT_EQ(desk.values(), user);
  }
}

TEST(ProxyGSettings, ClientKilledWhileOnIsUndoneByTheNextStart) {
  Desktop desk;
  auto user = userDesktop(desk);

  std::remove(desk.reportPath().c_str());
  pid_t pid = desk.start("1h");
  ASSERT_GT(pid, 0);
  std::string report;
  for (int i = 0; i < 3000 && report.find("hold") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    readFile(desk.reportPath(), report);
  }
  kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_EQ(report, "on:\nhold\n");
  ASSERT_TRUE(WIFSIGNALED(status));

  EXPECT_EQ(desk.values()["proxy mode"], "'manual'");
  struct stat st {};
  ASSERT_EQ(stat(desk.savedPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  ASSERT_EQ(desk.run("0"), "off:\n");
  EXPECT_EQ(desk.values(), user);
  EXPECT_FALSE(fileExists(desk.savedPath()));
}

// What a switch-on wrote is read back once synced: a backend that drops it
// (dconf with no session bus, whose service alone writes its database) fails
// the switch with what was read, and the desktop keeps the user's values;
// where the writes take, the switch goes on and off as ever.
TEST(ProxyGSettings, ASwitchThatDoesNotTakeFailsAndLeavesTheDesktopAlone) {
  struct Case {
    std::string name;
    Backend backend;
    bool bus;
    std::string wantOn;
  } cases[] = {
      {"keyfile", Backend::Keyfile, false, ""},
      {"dconf with a session bus", Backend::Dconf, true, ""},
      {"dconf without a session bus", Backend::Dconf, false,
       "настройка не записана (ProxyEnable=2)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Desktop desk(c.backend, c.bus);
    desk.set("org.gnome.system.proxy", "mode", "auto");
    desk.set("org.gnome.system.proxy", "autoconfig-url", "http://wpad.example/wpad.dat");
    desk.set("org.gnome.system.proxy.http", "host", "proxy.user.example");
    desk.set("org.gnome.system.proxy.http", "port", "3128");
    auto user = desk.values();
    ASSERT_EQ(user["proxy mode"], "'auto'");

    ASSERT_EQ(desk.run("1"), "on:" + c.wantOn + "\n");
    auto on = desk.values();
    if (c.wantOn.empty()) {
      EXPECT_EQ(on["proxy mode"], "'manual'");
      EXPECT_EQ(on["http host"], "'127.0.0.1'");
    } else {
      EXPECT_EQ(on, user);
    }
    // The connect's teardown: the values saved at the switch-on go once they
    // are back, or were never gone.
    ASSERT_EQ(desk.run("0"), "off:\n");
    EXPECT_EQ(desk.values(), user);
    EXPECT_FALSE(fileExists(desk.savedPath()));
  }
}

TEST(ProxyGSettings, MissingSchemaIsAnOpenError) {
  Desktop desk;
  std::string none = desk.dir.path + "/no-schemas";
  std::string err = "GSettings schema org.gnome.system.proxy is not installed";
  EXPECT_EQ(desk.run("10", {"XDG_DATA_DIRS=" + none, "GSETTINGS_SCHEMA_DIR=" + none}),
            "on:" + err + "\noff:" + err + "\n");
}

}  // namespace

// The connect pipeline end to end: the control service in this process on the
// real Linux platform, devservice on 127.0.0.1:47880 and devcore as the core.
// run.sh starts it in private network and process namespaces with a veth
// default route, the GSettings keyfile backend and a fresh XDG_CONFIG_HOME.
#include <fcntl.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "test_proxy.h"
#include "app.h"
#include "appdir.h"
#include "core.h"
#include "e2e_helpers.h"
#include "engine_probe.h"
#include "filewrite.h"
#include "json.h"
#include "platform.h"
#include "provision.h"
#include "proxy.h"
#include "settings.h"
#include "sha256.h"
#include "test_support.h"
#include "text.h"

namespace {

constexpr uint16_t servicePort = 47880;
const std::string okReply = "{\"connected\":true,\"mode\":\"proxy\",\"ok\":true}\n";

// A new account whose email local part selects a devcore fault ("ok" for none).
std::string tokenFor(const std::string& fault) {
  static std::atomic<int> serial{0};
  std::string email =
      fault + "+" + std::to_string(getpid()) + "x" + std::to_string(++serial) + "@x.test";
  Json body = {{"email", email}, {"password", "password123"}};
  HttpResult r = httpRequest(servicePort, "POST", "/api/register", body.dump(),
                             {{"Content-Type", "application/json"}});
  Json reply = Json::parse(r.body, nullptr, false);
  if (r.status != 200 || !reply.is_object() || !reply.contains("token")) {
    ADD_FAILURE() << "register " << email << ": " << r.status << " " << r.body;
    return {};
  }
  return reply["token"].get<std::string>();
}

std::string proxyMode() {
  return command("gsettings get org.gnome.system.proxy mode");
}
bool routePinned() {
  return !command("ip route show 127.0.0.2/32").empty();
}

// The pids of the cores that run (zombies waiting for this namespace's init do
// not count), as text. A core started as administrator runs from its copy in
// memory, so the kernel names it after that.
std::vector<std::string> corePids() {
  std::vector<std::string> found;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    std::string comm, stat;
    if (!readFile(e.path().string() + "/comm", comm) ||
        (comm != "xray\n" && comm != "memfd:xray\n"))
      continue;
    readFile(e.path().string() + "/stat", stat);
    auto close = stat.rfind(')');
    if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z')
      found.push_back(e.path().filename().string());
  }
  return found;
}

int liveCores() {
  return static_cast<int>(corePids().size());
}

// Runs one helper test of this program in a process of its own, telling it
// where to write its report; the helper's pid.
pid_t runHelper(const std::string& test, const char* reportVariable, const std::string& report) {
  std::string filter = "--gtest_filter=ConnectE2E." + test;
  pid_t pid = fork();
  if (pid == 0) {
    setenv(reportVariable, report.c_str(), 1);
    dup2(open("/dev/null", O_WRONLY), 1);
    execl("/proc/self/exe", "korvo_connect_e2e", filter.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  return pid;
}

class ConnectE2E : public ::testing::Test {
 protected:
  LocalServer control{controlRouter, ServeOptions{platform::peerIsSameUser}};
  std::string dir = appDir();

  // A second client, this program's helper in a process of its own, that
  // has connected and waits; its pid, and its connect's answer in body (""
  // when none came within 20 s). Its report is dir/helper-report.
  pid_t connectedHelper(std::string& body) {
    std::string report = dir + "/helper-report";
    std::filesystem::remove(report);
    pid_t client = runHelper("HelperConnectsAndWaits", "KORVO_CLIENT_HELPER_REPORT", report);
    if (client > 0)
      waitFor([&] { return readFile(report, body) && !body.empty(); }, std::chrono::seconds(20));
    return client;
  }

  void SetUp() override {
    if (!std::getenv("KORVO_E2E_INSIDE")) GTEST_SKIP() << "run through tests/e2e/connect/run.sh";
    setMode("proxy");
  }
  void TearDown() override {
    // Tries after a core's death stop with the rest.
    testEngine().disconnect();
    setMode("proxy");
  }
  static void setMode(const std::string& m) { EngineProbe::setMode(testEngine(), m); }
  HttpResult connect(const std::string& token, const std::string& method = "POST") {
    return localRequest(control.port, method, "/local/connect", "",
                        {{"Authorization", "Bearer " + token}});
  }
  HttpResult health() { return localRequest(control.port, "GET", "/local/health"); }
  Json state() {
    return Json::parse(localRequest(control.port, "GET", "/local/state").body, nullptr, false);
  }
  bool reaches(const std::string& want, std::chrono::seconds limit) {
    return waitFor([&] { return state().value("state", "") == want; }, limit);
  }
  static long long coreId() { return EngineProbe::coreId(testEngine()); }
  // SIGKILL to the recorded core; never to a pid of 0, which is this group.
  static void killCore() {
    long long core = coreId();
    ASSERT_GT(core, 0);
    ::kill(static_cast<pid_t>(core), SIGKILL);
  }
  std::string config() {
    std::string s;
    readFile(dir + "/config.json", s);
    return s;
  }
  // The state the failure table names for a connect torn down again.
  void expectDisconnected() {
    EXPECT_EQ(liveCores(), 0);
    EXPECT_FALSE(routePinned());
    EXPECT_EQ(proxyMode(), "'none'\n");
    EXPECT_NE(health().body.find("\"connected\":false"), std::string::npos);
  }
};

TEST_F(ConnectE2E, ConnectsThroughTheCoreInProxyModeAndDisconnects) {
  HttpResult r = connect(tokenFor("ok"));
  ASSERT_EQ(r.body, okReply);
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(fileExists(dir + "/config.json"));
  EXPECT_TRUE(fileExists(dir + "/xray.log"));
  EXPECT_NE(config().find("\"port\": 10809"), std::string::npos);
  EXPECT_EQ(proxyMode(), "'manual'\n");
  EXPECT_EQ(command("gsettings get org.gnome.system.proxy.http port"), "10809\n");
  EXPECT_TRUE(routePinned());
  EXPECT_EQ(liveCores(), 1);
  EXPECT_NE(health().body.find("\"connected\":true"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(stat((dir + "/xray.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // What comes through the core's inbounds is the core's own connection, the
  // user's by owner: without the key it reaches nothing.
  std::string target = "http://127.0.0.1:" + std::to_string(control.port) + "/local/session";
  for (std::string via : {"--socks5 127.0.0.1:10808", "--proxy http://127.0.0.1:10809",
                          "--proxytunnel --proxy http://127.0.0.1:10809"}) {
    EXPECT_EQ(command("curl -s -o /dev/null -w '%{http_code}' --noproxy '' " + via + " " + target),
              "403")
        << via;
  }

  HttpResult d = localRequest(control.port, "POST", "/local/disconnect");
  EXPECT_EQ(d.body, "{\"connected\":false,\"ok\":true}\n");
  EXPECT_TRUE(waitFor([] { return liveCores() == 0; }, std::chrono::seconds(3)));
  expectDisconnected();
}

// A core killed from outside: the client says so and starts a new one.
TEST_F(ConnectE2E, AKilledCoreIsReplaced) {
  // The new core is taken only once the tunnel check has passed through it.
  BuildSettings saved = settings(), s = saved;
  CountingEcho echo;
  s.echoURL = echo.server.url("/ip");
  overrideSettingsForTests(s);
  struct Restore {
    BuildSettings saved;
    ~Restore() { overrideSettingsForTests(saved); }
  } restore{saved};
  ASSERT_EQ(connect(tokenFor("ok")).body, okReply);
  long long first = coreId();
  int checks = *echo.hits;
  killCore();
  ASSERT_TRUE(reaches("reconnecting", std::chrono::seconds(3)));
  EXPECT_NE(health().body.find("\"connected\":true"), std::string::npos);
  EXPECT_EQ(localRequest(control.port, "POST", "/local/mode", "{\"mode\":\"foreign\"}").status,
            409);
  EXPECT_TRUE(routePinned());
  EXPECT_EQ(proxyMode(), "'manual'\n");
  ASSERT_TRUE(reaches("connected", std::chrono::seconds(10)));
  EXPECT_NE(coreId(), first);
  EXPECT_EQ(liveCores(), 1);
  EXPECT_GT(*echo.hits, checks);
}

TEST_F(ConnectE2E, ADisconnectDuringTheWaitLeavesNoCore) {
  ASSERT_EQ(connect(tokenFor("ok")).body, okReply);
  killCore();
  ASSERT_TRUE(reaches("reconnecting", std::chrono::seconds(3)));
  EXPECT_EQ(localRequest(control.port, "POST", "/local/disconnect").status, 200);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_EQ(state().value("state", ""), "disconnected");
  expectDisconnected();
}

TEST_F(ConnectE2E, RefusalsBeforeAnythingStarts) {
  EXPECT_EQ(connect("x", "GET").status, 405);

  // No Authorization: the service's own 401 comes back unchanged.
  HttpResult direct = httpRequest(servicePort, "GET", "/api/config", "", {{"Authorization", ""}});
  HttpResult relayed = localRequest(control.port, "POST", "/local/connect");
  EXPECT_EQ(direct.status, 401);
  EXPECT_EQ(relayed.status, 401);
  EXPECT_EQ(relayed.body, direct.body);

  struct Case {
    std::string account, body;
  } cases[] = {
      {"badconfig", "{\"error\":\"плохой config\"}\n"},
      {"emptyconfig", "{\"error\":\"плохой config\"}\n"},
      {"nullconfig", "{\"error\":\"нет outbound\"}\n"},
  };
  for (const auto& c : cases) {
    HttpResult r = connect(tokenFor(c.account));
    EXPECT_EQ(r.status, 500) << c.account;
    EXPECT_EQ(r.body, c.body) << c.account;
  }
  EXPECT_EQ(liveCores(), 0);

  BuildSettings saved = settings();
  BuildSettings gone = saved;
  gone.serviceBaseURL = "http://127.0.0.1:9";
  overrideSettingsForTests(gone);
  HttpResult r = connect("x");
  overrideSettingsForTests(saved);
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.body.rfind("{\"error\":\"api: ", 0), 0u) << r.body;
}

TEST_F(ConnectE2E, FullModeWithRightsUsesTunAndLeavesTheProxyAlone) {
  setMode("full");
  HttpResult r = connect(tokenFor("ok"));
  EXPECT_EQ(r.body, "{\"connected\":true,\"mode\":\"full\",\"ok\":true}\n");
  EXPECT_NE(config().find("\"protocol\": \"tun\""), std::string::npos);
  EXPECT_EQ(proxyMode(), "'none'\n");
  EXPECT_TRUE(routePinned());
}

// A core that exits during the port check ends it at once: the retry
// without TUN follows without the check's 8 s.
TEST_F(ConnectE2E, ATunCoreThatWillNotStartIsRetriedWithoutTun) {
  setMode("full");
  std::string token = tokenFor("notun");
  auto start = std::chrono::steady_clock::now();
  HttpResult r = connect(token);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  EXPECT_EQ(r.body, "{\"connected\":true,\"mode\":\"full\",\"ok\":true}\n");
  EXPECT_EQ(config().find("\"tun\""), std::string::npos);
  EXPECT_EQ(proxyMode(), "'manual'\n");
  EXPECT_EQ(liveCores(), 1);
}

TEST_F(ConnectE2E, ACoreThatNeverListensIsTornDown) {
  std::string token = tokenFor("nolisten");
  auto start = std::chrono::steady_clock::now();
  HttpResult r = connect(token);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "{\"error\":\"ядро не стартовало\"}\n");
  EXPECT_TRUE(waitFor([] { return liveCores() == 0; }, std::chrono::seconds(3)));
  expectDisconnected();
}

TEST_F(ConnectE2E, ACoreThatCannotBeExecutedLeavesOnlyTheRoute) {
  std::string token = tokenFor("ok");
  ASSERT_EQ(connect(token).body, okReply);  // provisions the core
  testEngine().disconnect();                // a connect while up would keep the running core
  ASSERT_EQ(chmod((dir + "/xray").c_str(), 0644), 0);
  HttpResult r = connect(token);
  chmod((dir + "/xray").c_str(), 0755);
  EXPECT_EQ(r.body, "{\"error\":\"ядро не стартовало\"}\n");
  EXPECT_EQ(liveCores(), 0);
  EXPECT_TRUE(routePinned());
  EXPECT_EQ(proxyMode(), "'none'\n");
  testEngine().disconnect();
  EXPECT_FALSE(routePinned());
}

TEST_F(ConnectE2E, TunnelCheckFailuresDisconnect) {
  struct Case {
    std::string account, body;
  } cases[] = {
      {"sameexit", "{\"error\":\"выход тот же (127.0.0.1) — маршрут до ноды не прописался\"}\n"},
      {"deaf", "{\"error\":\"нет ответа от ноды. Нажми подключить ещё раз после запроса прав\"}\n"},
  };
  for (const auto& c : cases) {
    HttpResult r = connect(tokenFor(c.account));
    EXPECT_EQ(r.status, 502) << c.account;
    EXPECT_EQ(r.body, c.body) << c.account;
    EXPECT_TRUE(waitFor([] { return liveCores() == 0; }, std::chrono::seconds(3)));
    expectDisconnected();
  }
}

// Run by the next test in a process of its own: connects and waits to be killed.
TEST_F(ConnectE2E, HelperConnectsAndWaits) {
  const char* report = std::getenv("KORVO_CLIENT_HELPER_REPORT");
  if (!report) GTEST_SKIP() << "only run as the helper of another test";
  std::ofstream(report) << connect(tokenFor("ok")).body;
  std::this_thread::sleep_for(std::chrono::seconds(60));
}

TEST_F(ConnectE2E, AClientKilledWhileConnectedLeavesNoCore) {
  std::string body;
  pid_t client = connectedHelper(body);
  ASSERT_GT(client, 0);
  ASSERT_FALSE(body.empty());
  EXPECT_EQ(body, okReply);
  EXPECT_EQ(liveCores(), 1);
  kill(client, SIGKILL);
  waitpid(client, nullptr, 0);
  EXPECT_TRUE(waitFor([] { return liveCores() == 0; }, std::chrono::seconds(5)));
}

// The user's own manual proxy, as the desktop prints it back.
std::map<std::string, std::string> desktopProxy() {
  std::map<std::string, std::string> m;
  for (const char* key : {"proxy mode", "proxy ignore-hosts", "proxy.http host", "proxy.http port",
                          "proxy.https host", "proxy.https port"}) {
    std::string k(key);
    auto space = k.find(' ');
    m[k] =
        command("gsettings get org.gnome.system." + k.substr(0, space) + " " + k.substr(space + 1));
  }
  return m;
}

std::map<std::string, std::string> setUserProxy() {
  command("gsettings set org.gnome.system.proxy mode manual");
  command(
      "gsettings set org.gnome.system.proxy ignore-hosts \"['localhost', 'intranet.example', "
      "'10.0.0.0/8']\"");
  command("gsettings set org.gnome.system.proxy.http host proxy.user.example");
  command("gsettings set org.gnome.system.proxy.http port 3128");
  command("gsettings set org.gnome.system.proxy.https host secure.user.example");
  command("gsettings set org.gnome.system.proxy.https port 3129");
  return desktopProxy();
}

void resetDesktop() {
  command("gsettings reset-recursively org.gnome.system.proxy");
}

// GLib's default main context run by a thread of its own, as the window's
// main loop runs it: the settings backend reloads its file there.
struct MainLoop {
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  std::thread thread{[this] { g_main_loop_run(loop); }};
  ~MainLoop() {
    while (!g_main_loop_is_running(loop)) std::this_thread::yield();
    g_main_loop_quit(loop);
    thread.join();
    g_main_loop_unref(loop);
  }
};

// Counts running cores every few milliseconds and keeps the highest count.
struct CoreSampler {
  std::atomic<bool> stop{false};
  std::atomic<int> most{0};
  std::thread thread{[this] {
    while (!stop) {
      int n = liveCores();
      if (n > most) most = n;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }};
  ~CoreSampler() {
    stop = true;
    thread.join();
  }
};

// The fourth death within a minute gives up: the user's own proxy values
// back, no core, no route, and the reason says what ended the core.
TEST_F(ConnectE2E, FourKillsInAMinuteGiveUp) {
  auto user = setUserProxy();
  MainLoop mainLoop;
  ASSERT_EQ(connect(tokenFor("ok")).body, okReply);
  for (int kill = 1; kill <= 4; ++kill) {
    ASSERT_TRUE(reaches("connected", std::chrono::seconds(10))) << "kill " << kill;
    killCore();
    ASSERT_TRUE(
        waitFor([&] { return state().value("state", "") != "connected"; }, std::chrono::seconds(3)))
        << "kill " << kill;
  }
  ASSERT_TRUE(reaches("disconnected", std::chrono::seconds(10)));
  EXPECT_NE(state().value("reason", "").find("сигнал 9 (SIGKILL)"), std::string::npos)
      << state().dump();
  EXPECT_NE(health().body.find("\"connected\":false"), std::string::npos);
  EXPECT_EQ(desktopProxy(), user);
  EXPECT_EQ(liveCores(), 0);
  EXPECT_FALSE(routePinned());
  resetDesktop();
}

// Rounds of the storm: "SEQUENTIAL,PER_CALLER" from KORVO_STORM, else a
// short storm that suits every test run.
std::pair<int, int> stormRounds() {
  const char* env = std::getenv("KORVO_STORM");
  int sequential = 20, perCaller = 5;
  if (env) std::sscanf(env, "%d,%d", &sequential, &perCaller);
  return {sequential, perCaller};
}

// A user who clicks fast, and four callers at once: never more than one
// core, no crash, and the user's own proxy back after every disconnect. With
// four callers, a connect may be cancelled by another's disconnect, or find
// two connects ahead of it; it answers so, and nothing else.
TEST_F(ConnectE2E, StormOfConnectsAndDisconnects) {
  auto [sequential, perCaller] = stormRounds();
  auto user = setUserProxy();
  MainLoop mainLoop;
  CoreSampler sampler;
  std::string token = tokenFor("ok");
  HttpResult d;
  for (int i = 0; i < sequential; ++i) {
    HttpResult r = connect(token);
    ASSERT_EQ(r.body, okReply) << "round " << i;
    d = localRequest(control.port, "POST", "/local/disconnect");
    ASSERT_EQ(d.status, 200) << "round " << i;
    ASSERT_EQ(desktopProxy(), user) << "round " << i;
  }
  std::vector<std::thread> callers;
  std::atomic<int> failed{0};
  for (int c = 0; c < 4; ++c)
    callers.emplace_back([&] {
      for (int i = 0; i < perCaller; ++i) {
        HttpResult r = connect(token);
        bool refused = r.status == 409 && (r.body == "{\"error\":\"подключение отменено\"}\n" ||
                                           r.body == "{\"error\":\"подключение уже идёт\"}\n");
        if (r.body != okReply && !refused) ++failed;
        localRequest(control.port, "POST", "/local/disconnect");
      }
    });
  for (auto& t : callers) t.join();
  EXPECT_EQ(failed, 0);
  EXPECT_TRUE(waitFor([] { return liveCores() == 0; }, std::chrono::seconds(3)));
  EXPECT_LE(sampler.most, 1);
  EXPECT_NE(health().body.find("\"connected\":false"), std::string::npos);
  EXPECT_EQ(desktopProxy(), user);
  EXPECT_FALSE(fileExists(dir + "/proxy-saved.json"));
  resetDesktop();
}

// Run by the next test in a process of its own: the start of a client, which
// puts back what a dead instance left, then reports the desktop.
TEST_F(ConnectE2E, HelperStartsAfterACrash) {
  const char* report = std::getenv("KORVO_CLIENT_START_REPORT");
  if (!report) GTEST_SKIP() << "only run as the helper of another test";
  restoreSavedProxy();
  std::string values;
  for (const auto& [k, v] : desktopProxy()) values += k + "=" + v;
  std::ofstream(report) << values;
}

TEST_F(ConnectE2E, TheStartAfterAKilledClientRestoresTheUsersProxy) {
  auto user = setUserProxy();
  std::string report = dir + "/helper-report";
  std::string body;
  pid_t client = connectedHelper(body);
  ASSERT_GT(client, 0);
  ASSERT_FALSE(body.empty());
  ASSERT_EQ(body, okReply);
  kill(client, SIGKILL);
  waitpid(client, nullptr, 0);
  EXPECT_EQ(proxyMode(), "'manual'\n");
  EXPECT_EQ(command("gsettings get org.gnome.system.proxy.http port"), "10809\n");

  std::filesystem::remove(report);
  pid_t next = runHelper("HelperStartsAfterACrash", "KORVO_CLIENT_START_REPORT", report);
  ASSERT_GT(next, 0);
  waitpid(next, nullptr, 0);
  std::string want;
  for (const auto& [k, v] : user) want += k + "=" + v;
  ASSERT_TRUE(readFile(report, body));
  EXPECT_EQ(body, want);
  resetDesktop();
}

// Socket inodes ("socket:[N]") among a process's open descriptors.
std::set<std::string> socketsOf(const std::string& pid) {
  std::set<std::string> found;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + pid + "/fd", ec)) {
    std::string target = std::filesystem::read_symlink(e.path(), ec).string();
    if (target.rfind("socket:", 0) == 0) found.insert(target);
  }
  return found;
}

// This test runs as root, as the elevated client does: a process of the user
// plants links at every name the client writes and a script in place of the
// core, and keeps a program of the core's name elsewhere.
TEST_F(ConnectE2E, AHostileDataFolderCannotSteerTheElevatedClient) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  std::string token = tokenFor("ok");
  ASSERT_EQ(connect(token).body, okReply);  // provisions the core
  testEngine().disconnect();

  TempDir outside;
  const std::vector<std::string> names = {"config.json", "xray.log", "route.txt",
                                          "proxy-saved.json", "session.bin"};
  for (const auto& name : names) {
    std::string target = outside.path + "/" + name;
    ASSERT_EQ(writeFile(target, "precious", 0644), "");
    std::filesystem::remove(dir + "/" + name);
    std::filesystem::create_symlink(target, dir + "/" + name);
  }
  std::string core = dir + "/xray", ran = outside.path + "/script-ran";
  ASSERT_EQ(writeFile(core, "#!/bin/sh\ntouch " + ran + "\nexec sleep 60\n", 0755), "");

  TempDir otherFolder;
  std::string sleeper;
  ASSERT_TRUE(readFile("/bin/sleep", sleeper));
  ASSERT_EQ(writeFile(otherFolder.path + "/xray", sleeper, 0755), "");
  std::string err;
  auto namesake =
      platform::startProcess({otherFolder.path + "/xray", "60"}, otherFolder.path, "", err);
  ASSERT_TRUE(namesake) << err;

  ASSERT_EQ(localRequest(control.port, "POST", "/local/mode", "{\"mode\":\"proxy\"}").status, 200);
  ASSERT_EQ(localRequest(control.port, "POST", "/local/session",
                         "{\"token\":\"t\",\"email\":\"e@x\",\"password\":\"p\"}",
                         {{"Content-Type", "application/json"}})
                .status,
            200);
  ASSERT_EQ(connect(token).body, okReply);

  for (const auto& name : names) {
    std::string content;
    ASSERT_TRUE(readFile(outside.path + "/" + name, content));
    EXPECT_EQ(content, "precious") << name;
  }
  EXPECT_FALSE(fileExists(ran));
  std::string provisioned;
  ASSERT_TRUE(readFile(core, provisioned));
  EXPECT_EQ(provisioned.rfind("\x7f"
                              "ELF",
                              0),
            0u)
      << "the core was provisioned again";

  auto pids = corePids();
  std::erase(pids, std::to_string(namesake->id));
  ASSERT_EQ(pids.size(), 1u);
  std::string pid = pids[0], running;
  ASSERT_TRUE(readFile("/proc/" + pid + "/exe", running));
  EXPECT_EQ(sha256Hex(running), sha256Hex(provisioned));
  std::set<std::string> api = socketsOf(std::to_string(getpid()));
  for (const auto& s : socketsOf(pid)) EXPECT_EQ(api.count(s), 0u) << s;
  struct stat st {};
  EXPECT_EQ(::stat(("/proc/" + std::to_string(namesake->id)).c_str(), &st), 0);
  platform::killProcess(*namesake);
}

}  // namespace

namespace {

// Started for the user (uid 65534): puts a link from the core's name in dir
// to target again and again, until killed.
pid_t startLinkRacer(const std::string& dir, const std::string& target) {
  pid_t pid = fork();
  if (pid != 0) return pid;
  alarm(60);
  int folder = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
  for (;;) {
    unlinkat(folder, ".xray-link", 0);
    if (symlinkat(target.c_str(), folder, ".xray-link") == 0)
      renameat(folder, ".xray-link", folder, "xray");
  }
}

// Watches a folder for any open or read of what is in it.
struct OpenWatch {
  int fd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  explicit OpenWatch(const std::string& folder) {
    inotify_add_watch(fd, folder.c_str(), IN_OPEN | IN_ACCESS);
  }
  ~OpenWatch() { close(fd); }
  // The names opened or read since the watch began.
  std::set<std::string> touched() const {
    std::set<std::string> names;
    alignas(inotify_event) char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) {
      for (char* p = buf; p < buf + n;) {
        auto* e = reinterpret_cast<inotify_event*>(p);
        names.insert(e->len > 0 ? std::string(e->name) : ".");
        p += sizeof(inotify_event) + e->len;
      }
    }
    return names;
  }
};

}  // namespace

// The elevated client connects while a process of the user keeps the core's
// name a link to another program that runs: the stray-core kill never
// reaches that program.
TEST_F(ConnectE2E, ALinkAtTheCoresNameKeepsItsTargetAlive) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
  std::string token = tokenFor("ok");
  ASSERT_EQ(connect(token).body, okReply);  // the verified core is known
  testEngine().disconnect();

  TempDir other;
  std::string program = other.path + "/victim", sleeper;
  ASSERT_TRUE(readFile("/bin/sleep", sleeper));
  ASSERT_EQ(writeFile(program, sleeper, 0755), "");
  std::string err;
  auto victim = platform::startProcess({program, "60"}, other.path, "", err);
  ASSERT_TRUE(victim) << err;
  pid_t racer = startLinkRacer(dir, program);
  for (int run = 0; run < 3; ++run) {
    connect(token);  // it may fail: the core's name is rarely the core
    testEngine().disconnect();
    EXPECT_TRUE(platform::processRunning(*victim)) << "run " << run;
  }
  kill(racer, SIGKILL);
  waitpid(racer, nullptr, 0);
  EXPECT_TRUE(platform::processRunning(*victim));
  platform::killProcess(*victim);
  std::filesystem::remove(dir + "/xray");
  ::chown(dir.c_str(), 0, 0);
}

TEST_F(ConnectE2E, HelperStarts) {
  const char* report = std::getenv("KORVO_START_REPORT");
  if (!report) GTEST_SKIP() << "only run as the helper of another test";
  testEngine().loadMode();
  restoreSavedProxy();
  std::string values = "mode=" + testEngine().mode();
  for (const auto& [k, v] : desktopProxy()) values += k + "=" + v;
  std::ofstream(report) << values;
}

// Links planted by the user at the saved proxy and the route mode before an
// elevated start: the start reads neither target, and leaves the desktop's
// proxy and the mode as they were.
TEST_F(ConnectE2E, AnElevatedStartReadsNoLinkedStateFile) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  // A genuine saved file, with the user's values, from a client killed while
  // connected; moved out and linked to.
  setUserProxy();
  std::string report = dir + "/helper-report";
  std::string body;
  pid_t client = connectedHelper(body);
  ASSERT_GT(client, 0);
  ASSERT_FALSE(body.empty());
  kill(client, SIGKILL);
  waitpid(client, nullptr, 0);
  TempDir outside;
  std::filesystem::rename(dir + "/proxy-saved.json", outside.path + "/proxy-saved.json");
  ASSERT_EQ(writeFile(outside.path + "/route.txt", "full", 0644), "");
  for (const char* name : {"proxy-saved.json", "route.txt"}) {
    std::filesystem::remove(dir + "/" + name);
    std::filesystem::create_symlink(outside.path + "/" + name, dir + "/" + name);
  }
  resetDesktop();
  std::string want = "mode=proxy";
  for (const auto& [k, v] : desktopProxy()) want += k + "=" + v;

  ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
  OpenWatch watch(outside.path);
  std::filesystem::remove(report);
  pid_t start = runHelper("HelperStarts", "KORVO_START_REPORT", report);
  ASSERT_GT(start, 0);
  waitpid(start, nullptr, 0);
  EXPECT_TRUE(watch.touched().empty());
  ASSERT_TRUE(readFile(report, body));
  EXPECT_EQ(body, want);
  for (const char* name : {"proxy-saved.json", "route.txt"})
    std::filesystem::remove(dir + "/" + name);
  ::chown(dir.c_str(), 0, 0);
  resetDesktop();
}

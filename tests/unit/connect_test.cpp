#include "connect.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "app.h"
#include "core.h"
#include "engine_probe.h"
#include "fake_guard.h"
#include "fake_platform.h"
#include "fake_process.h"
#include "fake_proxy.h"
#include "fake_route.h"
#include "fake_system_watch.h"
#include "fake_tun_path.h"
#include "filewrite.h"
#include "provision.h"
#include "settings.h"
#include "stand_in_proxies.h"
#include "test_support.h"
#include "text.h"

namespace {

const std::string serviceConfig = R"({"xray":{"outbounds":[{"protocol":"vless",
  "settings":{"vnext":[{"address":"203.0.113.10","port":443,"users":[{"id":"0b1f6c4e-8f0a-4d5e-9a3b-2c7d1e6f8a90","flow":"xtls-rprx-vision","encryption":"none"}]}]},
  "streamSettings":{"network":"tcp","security":"reality","realitySettings":{"serverName":"www.example.com","publicKey":"Z84J2IelR9ch3k8VtlVhhu5Ls6Sfy0FwxsQGE2wlGz0","shortId":"6ba85179e30d4fc2"}}}]}})";

// Both texts are compared as part of a whole JSON body, so a change of wording in the client has
// to be made here as well.
const std::string needAdminMode = "Для этого режима нужны права администратора";
const std::string needAdminVPN =
    "Чтобы ходить в Хельсинки мимо другого VPN, нужны права администратора";

// The service's /api/config as a test scripts it, remembering what it was sent.
struct Service {
  // Shared between the test's thread and the server's handler, hence the mutex. It lives behind a
  // shared_ptr because the handler holds its own reference: what a test scripts after the server
  // has started still reaches the next request.
  struct State {
    std::mutex m;
    int status = 200;
    std::string body = serviceConfig;
    int hits = 0;
    std::chrono::milliseconds delay{0};  // before each answer
    // Presence is kept apart from the value, so an Authorization header sent empty can be told
    // from one that was not sent.
    bool sawAuthorization = false;
    std::string authorization;
  };
  std::shared_ptr<State> state = std::make_shared<State>();

  // The core archive, for elevated connects that provision afresh.
  std::string archive = makeZip({{"xray", "#!/bin/sh\n"}, {"geosite.dat", ""}});

  // The archive is copied into its handler, while the state is shared by pointer. Changing the
  // archive after this call would therefore not change what is served.
  Router router() const {
    Router r;
    r.add("/core.zip", [a = archive](const Request&, Reply& reply) {
      reply.status = 200;
      reply.body = a;
    });
    r.add("/api/config", [s = state](const Request& req, Reply& reply) {
      // The sleep comes before the lock, so a slow answer does not block answer() or hits() on the
      // test's thread. A request is counted only once its delay is over.
      std::this_thread::sleep_for(s->delay);
      std::lock_guard lock(s->m);
      ++s->hits;
      s->sawAuthorization = req.hasHeader("Authorization");
      s->authorization = req.header("Authorization");
      reply.status = s->status;
      reply.setHeader("Content-Type", "application/json");
      reply.setHeader("X-Service", "yes");
      reply.body = s->body;
    });
    return r;
  }
  // Status and body change under one lock; a request can't pick up the new status with the old
  // body.
  void answer(int status, const std::string& body) {
    std::lock_guard lock(state->m);
    state->status = status;
    state->body = body;
  }
  int hits() const {
    std::lock_guard lock(state->m);
    return state->hits;
  }
  void slow(std::chrono::milliseconds d) {
    std::lock_guard lock(state->m);
    state->delay = d;
  }
};

// rfind with position 0 matches only at the start of a call. The length of the prefix matters:
// "kill" covers both "kill cores" and the kill of one process, and "route " covers adding and
// removing.
bool hasCall(const std::string& prefix) {
  auto calls = fake::calls();
  return std::any_of(calls.begin(), calls.end(),
                     [&](const std::string& c) { return c.rfind(prefix, 0) == 0; });
}

// Counts by the same prefix rule, so "kill " also counts "kill cores".
int countCalls(const std::string& prefix) {
  auto calls = fake::calls();
  return static_cast<int>(std::count_if(
      calls.begin(), calls.end(), [&](const std::string& c) { return c.rfind(prefix, 0) == 0; }));
}

// Where the first call that starts with prefix stands; past the end when none.
long at(const std::string& prefix) {
  // Used in pairs, as at(a) < at(b). Such a check proves that a was logged; when b is absent it
  // still holds, since with three calls, a at 1 and b missing, it compares 1 < 3. Where b must be
  // there, hasCall has to say so.
  auto calls = fake::calls();
  return std::find_if(calls.begin(), calls.end(),
                      [&](const std::string& c) { return c.rfind(prefix, 0) == 0; }) -
         calls.begin();
}

// Type and number both have to fit: a value that is missing or of another type counts as off.
bool proxyOn() {
  auto v = fake::proxyValue("ProxyEnable");
  return v.type == platform::ValueType::Dword && v.number == 1;
}

// The order of the members matters. They are built from top to bottom before SetUp runs, so home
// comes before dataDir, and service before the server that takes its router. By the time of SetUp
// the servers have their ports.
class ConnectTest : public ::testing::Test {
 protected:
  // Taken before SetUp overrides the settings, and put back by TearDown.
  BuildSettings saved = settings();
  TempDir home;
  // Has to be the folder the client derives from the configuration directory set in SetUp; the
  // tests read the client's files here and plant their own.
  std::string dataDir = home.path + "/Korvo";
  Service service;
  LocalServer serviceServer{service.router()};
  Echo echo;
  LocalServer echoServer{echo.router()};
  LocalServer control{controlRouter};

  void SetUp() override {
    // Starts from the saved settings, so fields not set here, such as coreTag, keep their values.
    BuildSettings s = saved;
    s.serviceBaseURL = "http://127.0.0.1:" + std::to_string(serviceServer.port);
    s.echoURL = echoServer.url("/ip");
    s.nodeAddress = "127.0.0.2";
    s.coreURL = serviceServer.url("/core.zip");
    // Computed from the same string the router serves, so a core that is downloaded afresh matches
    // its digest.
    s.coreSHA256 = sha256Hex(service.archive);
    s.echoTimeLimit = std::chrono::milliseconds(3000);
    overrideSettingsForTests(s);
    fake::setConfigDir(home.path);
    fake::setElevated(false);
    fake::resetProxyKey();
    // The three fields are error, exit code and output. The output reads interface|gateway#flag,
    // where flag 1 stands for another VPN; this one is a plain eth0 through 192.168.7.1.
    fake::setRouteProbe({"", 0, "eth0|192.168.7.1#0\n"});
    fake::scriptStarts({});
    fake::setTunPath("", "");
    fake::setPortsTaken({});
    setMode("proxy");
    // Runs after the override, since the version mark it writes is read from the settings.
    provisionCore();
    // Leaves out whatever the preparation logged, so each test counts from an empty log.
    fake::clearCalls();
  }
  void TearDown() override {
    // Tries still running after a core's death stop here too.
    testEngine().disconnect();
    // Comes after the disconnect, because a core that ends while connected makes the engine start
    // another.
    fake::stopRealChildren();
    fake::setElevated(false);
    setMode("proxy");
    // Restored last, so the disconnect above still runs on the test's settings.
    overrideSettingsForTests(saved);
  }

  // Goes straight to the engine instead of through /local/mode, which refuses a change while a
  // connection is up or being made.
  static void setMode(const std::string& m) { EngineProbe::setMode(testEngine(), m); }
  // A core of the pinned release already in place, so nothing is downloaded.
  void provisionCore() {
    // The version mark has to equal coreTag for the core to count as in place; a test that wants a
    // download removes xray.ver.
    std::filesystem::create_directories(dataDir);
    writeFile(dataDir + "/xray", "#!/bin/sh\n", 0755);
    writeFile(dataDir + "/geosite.dat", "", 0644);
    writeFile(dataDir + "/xray.ver", settings().coreTag, 0644);
  }
  // Returns only when the command has been answered, so a test that needs something to happen
  // during a connect has to call this from a second thread.
  HttpResult connect(const std::string& method = "POST",
                     const std::vector<std::pair<std::string, std::string>>& headers = {
                         {"Authorization", "Bearer t0k3n"}}) {
    return localRequest(control.port, method, "/local/connect", "", headers);
  }
  // Read anew at each call, so it shows the last configuration written: after a fallback, the one
  // without the TUN inbound.
  std::string config() {
    std::string text;
    readFile(dataDir + "/config.json", text);
    return text;
  }
  // An id of zero stands for no core, and an empty address from pinned() for no route.
  static bool isRunning() { return EngineProbe::coreId(testEngine()) != 0; }
  static std::string pinned() { return EngineProbe::pinnedNode(testEngine()); }
  // A connection from before, as the pipeline would have left it.
  static void pretendConnected() { EngineProbe::recordCore(testEngine(), platform::Process{4242}); }
};

TEST_F(ConnectTest, OnlyPostIsTakenAndNothingReachesTheService) {
  // The lowercase "post" shows that the method is compared with its case. The hit count after the
  // loop covers all four requests.
  for (std::string method : {"GET", "post", "PUT", "DELETE"}) {
    HttpResult r = connect(method);
    EXPECT_EQ(r.status, 405) << method;
    EXPECT_EQ(r.body, "method\n");
  }
  EXPECT_EQ(service.hits(), 0);
}

TEST_F(ConnectTest, PassesTheAuthorizationValueOnEvenWhenAbsent) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    std::string want;
  } cases[] = {
      {{}, ""},
      {{{"Authorization", "Bearer abc.def"}}, "Bearer abc.def"},
  };
  // A refusal ends the connect at the service, so the two cases need no core.
  service.answer(401, "{\"error\":\"unauthorized\"}");
  for (const auto& c : cases) {
    connect("POST", c.headers);
    // The server's thread wrote these fields, so they are read under the same lock.
    std::lock_guard lock(service.state->m);
    EXPECT_TRUE(service.state->sawAuthorization);
    EXPECT_EQ(service.state->authorization, c.want);
  }
}

TEST_F(ConnectTest, RelaysAServiceRefusalByteForByte) {
  // The cases are chosen to trip a relay that parses or rewrites the body: spacing and a final
  // newline, escaped bytes, a body that is not JSON, and an empty one. The third gives its length,
  // 18, because a string built from the literal alone would stop at the leading zero byte. 204 is
  // a success code and is relayed all the same: of the statuses tried in this file, only 200 leads
  // on to a configuration.
  struct Case {
    int status;
    std::string body;
  } cases[] = {
      {401, "{\"error\": \"bad token\"}\n"},
      {409, "{\"error\":\"\xD0\xB7\xD0\xB0\xD0\xBD\xD1\x8F\xD1\x82\xD0\xBE\"}"},
      {503, std::string("\x00\xFF not json at all", 18)},
      {204, ""},
  };
  // Recorded once for all the cases: the old core has to survive each refusal, which holds only if
  // the service is asked before anything is torn down.
  pretendConnected();
  for (const auto& c : cases) {
    service.answer(c.status, c.body);
    HttpResult r = connect();
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    // The service's own headers are not passed on, only its status and body.
    EXPECT_EQ(r.header("X-Service"), "");
    EXPECT_NE(r.header("Content-Type"), "application/json");
  }
  EXPECT_TRUE(isRunning());
  EXPECT_FALSE(hasCall("kill"));
}

TEST_F(ConnectTest, AnUnusableConfigurationIsRefused) {
  // Two errors are told apart. A reply that does not parse, is no object or lacks the member gives
  // "плохой config"; a member that is there but offers no outbound gives "нет outbound". The last
  // case gets the second error although its key is spelled "XRay", so the key is matched without
  // regard to case.
  struct Case {
    std::string body;
    std::string error;
  } cases[] = {
      {"{}", "плохой config"},
      {"not json", "плохой config"},
      {"[1,2]", "плохой config"},
      {"{\"xray\":{}} trailing", "плохой config"},
      {"null", "плохой config"},
      {"{\"xray\": null}", "нет outbound"},
      {"{\"XRay\": {\"outbounds\": []}}", "нет outbound"},
  };
  pretendConnected();
  for (const auto& c : cases) {
    service.answer(200, c.body);
    HttpResult r = connect();
    EXPECT_EQ(r.status, 500) << c.body;
    EXPECT_EQ(r.body, "{\"error\":\"" + c.error + "\"}\n") << c.body;
  }
  EXPECT_TRUE(isRunning());
  // The reply is checked before anything is written: seven bad replies leave no configuration file
  // behind.
  EXPECT_FALSE(fileExists(dataDir + "/config.json"));
}

TEST_F(ConnectTest, AnUnreachableServiceIs502WithTheClientsError) {
  BuildSettings s = settings();
  // A port with no listener, so the request fails on the connection itself.
  s.serviceBaseURL = "http://127.0.0.1:" + std::to_string(freePort());
  overrideSettingsForTests(s);
  HttpResult r = connect();
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.body.rfind("{\"error\":\"api: ", 0), 0u) << r.body;
  // The cause after "api: " is left to the HTTP client, so the test asks only that there is one:
  // the body has to be longer than the same body with an empty cause.
  EXPECT_GT(r.body.size(), std::string("{\"error\":\"api: \"}\n").size());
}

TEST_F(ConnectTest, NeedAdminAnswers) {
  struct Case {
    std::string mode;
    std::string probe;
    std::string error;
    // Says whether the route was probed. Without administrator rights the modes "foreign" and
    // "full" are refused at once, whatever the route is; proxy mode is refused only after the
    // probe reports another VPN, the #1 in its line.
    bool probed;
  } cases[] = {
      {"foreign", "eth0|192.168.7.1#0", needAdminMode, false},
      {"full", "eth0|192.168.7.1#0", needAdminMode, false},
      {"proxy", "eth0|192.168.7.1#1", needAdminVPN, true},
  };
  pretendConnected();
  for (const auto& c : cases) {
    setMode(c.mode);
    fake::setRouteProbe({"", 0, c.probe + "\n"});
    // Cleared for each case, or the probe of one would count for the next.
    fake::clearCalls();
    HttpResult r = connect();
    EXPECT_EQ(r.status, 403) << c.mode;
    EXPECT_EQ(r.body, "{\"error\":\"" + c.error + "\",\"needAdmin\":true}\n");
    EXPECT_EQ(hasCall("probe"), c.probed) << c.mode;
    EXPECT_FALSE(hasCall("start"));
    EXPECT_FALSE(hasCall("kill"));
  }
  EXPECT_TRUE(isRunning());
}

TEST_F(ConnectTest, AFailedCoreDownloadLeavesTheOldConnectionUp) {
  // Without the version mark the core no longer counts as in place, so the connect has to download
  // it and meets the 404.
  std::filesystem::remove(dataDir + "/xray.ver");
  Router missing;
  missing.add("/", [](const Request&, Reply& reply) { reply.status = 404; });
  LocalServer downloads{missing};
  BuildSettings s = settings();
  s.coreURL = downloads.url("/Xray-linux-64.zip");
  overrideSettingsForTests(s);
  pretendConnected();
  HttpResult r = connect();
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "{\"error\":\"xray: download xray 404 Not Found\"}\n");
  EXPECT_TRUE(isRunning());
  EXPECT_FALSE(hasCall("kill"));
  // The new configuration is already on disk when the download fails. The order is therefore
  // configuration, then core, and only then the teardown of the old connection.
  EXPECT_NE(config().find("\"tag\": \"socks-in\""), std::string::npos) << config();
}

TEST_F(ConnectTest, AnUnwritableConfigIsReportedWithoutPrefix) {
  // A directory in the place of the file makes the rename fail for root too, which permission bits
  // would not.
  std::filesystem::create_directories(dataDir + "/config.json");
  HttpResult r = connect();
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body.rfind("{\"error\":\"rename " + dataDir + "/config.json: ", 0), 0u) << r.body;
  EXPECT_FALSE(hasCall("start"));
}

TEST_F(ConnectTest, ACoreThatCannotStartLeavesTheRoutePinned) {
  // A start result is an error text followed by the command to run; with an error there is no
  // process.
  fake::scriptStarts({{"fork/exec " + dataDir + "/xray: no such file or directory", {}}});
  HttpResult r = connect();
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "{\"error\":\"ядро не стартовало\"}\n");
  // The stray kill, the route, then the start.
  EXPECT_LT(at("kill cores"), at("route add 127.0.0.2 192.168.7.1"));
  EXPECT_LT(at("route add 127.0.0.2 192.168.7.1"), at("start " + dataDir + "/xray run -c "));
  // The whole command line is checked, with the paths of the configuration and the log.
  EXPECT_TRUE(hasCall("start " + dataDir + "/xray run -c " + dataDir +
                      "/config.json log=" + dataDir + "/xray.log"));
  EXPECT_FALSE(isRunning());
  // The route outlives a failed start. A core that started and then failed is handled differently:
  // ACoreThatNeverListensIsTornDown expects the route to be gone.
  EXPECT_EQ(pinned(), "127.0.0.2");
  EXPECT_FALSE(proxyOn());
  // The log file is there although no core ran, so it is created before the start.
  EXPECT_TRUE(fileExists(dataDir + "/xray.log"));
}

TEST_F(ConnectTest, WithoutAGatewayNoRouteIsPinned) {
  // Nothing before the # means there is no default route, so there is no gateway to pin the node
  // through.
  fake::setRouteProbe({"", 0, "#0\n"});
  fake::scriptStarts({{"refused", {}}});
  HttpResult r = connect();
  EXPECT_EQ(r.body, "{\"error\":\"ядро не стартовало\"}\n");
  EXPECT_FALSE(hasCall("route add"));
  EXPECT_EQ(pinned(), "");
}

TEST_F(ConnectTest, ATunStartThatFailsIsRetriedOnceWithoutTun) {
  setMode("full");
  fake::setElevated(true);
  fake::scriptStarts({{"tun refused", {}}, {"still refused", {}}});
  HttpResult r = connect();
  EXPECT_EQ(r.body, "{\"error\":\"ядро не стартовало\"}\n");
  // One start with TUN and one without, each preceded by its own "kill cores". A third try would
  // show up here as a count of 3.
  EXPECT_EQ(countCalls("start "), 2);
  EXPECT_EQ(countCalls("kill cores"), 2);
  // The second start ran on the configuration without the TUN inbound.
  EXPECT_EQ(config().find("\"tun\""), std::string::npos) << config();
}

// The service's reply read as its own decoder reads it: the "xray" member's
// exact bytes reach the rewrite, numbers too large for a double pass where
// nothing reads them, and bytes that are not UTF-8 become U+FFFD.
TEST_F(ConnectTest, TheReplyIsReadAsTheServiceWritesIt) {
  const std::string outbound =
      R"({"protocol":"vless","zero":-0,"tiny":-0.0,"s":"a)"
      "\xFF"
      R"(b)"
      "\xED\xA0\x80"
      "\xE2\x82"
      R"(","lone":"\ud800x","pair":"\ud83d\ude00","settings":{"vnext":[{"address":"x","port":-0}]}})";
  // A double ends near 1.8e308, so 1e400, -1e400 and 1e999 do not fit. They stand outside "xray",
  // in the second outbound and in the routing, and must not make the reply fail there.
  const std::string body = R"({"other":1e400,"xray":{"outbounds":[)" + outbound +
                           R"(,{"big":-1e400}],"routing":{"x":1e999}},"after":")"
                           "\xFF"
                           R"("})";
  const std::string golden = std::string(KORVO_SOURCE_DIR) + "/tests/golden/config_odd_reply.json";
  service.answer(200, body);
  HttpResult first = connect();
  // The connect is expected to fail, but only at the core: this error shows that the reply was
  // accepted and the configuration written.
  ASSERT_NE(first.body.find("ядро не стартовало"), std::string::npos) << first.body;
  // With the variable set, to any value, the expected file is first replaced by the present
  // output, and the comparison below then passes by itself. Set it only to accept a deliberate
  // change, and read the difference afterwards.
  if (std::getenv("KORVO_UPDATE_GOLDEN")) writeFile(golden, config(), 0644);
  std::string want;
  ASSERT_TRUE(readFile(golden, want));
  EXPECT_EQ(config(), want);

  // Where the rewrite reads it, a number beyond a double is refused.
  service.answer(200, R"({"xray":{"outbounds":[{"n":1e400}]}})");
  HttpResult r = connect();
  EXPECT_EQ(r.status, 500);
  EXPECT_NE(r.body.find("number overflow"), std::string::npos) << r.body;
  // In order: text after the object, an escape JSON does not have, a raw control character inside
  // a string, and an array at the top level.
  for (const char* broken : {R"({"xray":{}} x)", R"({"xray":"\q"})", "{\"xray\":\"\x01\"}", "[]"}) {
    service.answer(200, broken);
    EXPECT_EQ(connect().body, "{\"error\":\"плохой config\"}\n") << broken;
  }
}

// Elevated, the core in the user's folder is trusted only as this process
// extracted it: anything else is provisioned again, and the start is bound to
// the digest of what was extracted. The core reads root's own copies of the
// configuration and data files, in the administrators' folder.
TEST_F(ConnectTest, AnElevatedConnectRunsOnlyTheCoreItExtracted) {
  setMode("full");
  fake::setElevated(true);
  // Has to equal the xray entry of Service::archive, which is what a fresh extraction writes.
  std::string core = "#!/bin/sh\n";
  // The first planted file has the very bytes of the real core, the second an added line. Both
  // runs must end with the same file and the same start command.
  for (const char* planted : {"#!/bin/sh\n", "#!/bin/sh\nrm -rf /\n"}) {
    SCOPED_TRACE(planted);
    writeFile(dataDir + "/xray", planted, 0755);
    fake::clearCalls();
    // Both the TUN start and the one without TUN are refused, which gives the two starts counted
    // below.
    fake::scriptStarts({{"refused", {}}, {"refused", {}}});
    connect();
    std::string now;
    ASSERT_TRUE(readFile(dataDir + "/xray", now));
    EXPECT_EQ(now, core);
    EXPECT_EQ(countCalls("start "), 2);
    std::string admin = home.path + "/admin-only";
    // The configuration and the data files are named in the admin folder, while the program and
    // the log stay in the user's. The digest in the command is that of the extracted core, not of
    // whatever was planted.
    EXPECT_TRUE(hasCall("start " + dataDir + "/xray run -c " + admin +
                        "/config.json log=" + dataDir + "/xray.log sha256=" + sha256Hex(core) +
                        " env=XRAY_LOCATION_ASSET=" + admin));
    std::string written, copied;
    ASSERT_TRUE(readFile(dataDir + "/config.json", written));
    ASSERT_TRUE(readFile(admin + "/config.json", copied));
    // The start reads the copy, so the copy has to match the configuration just written to the
    // user's folder.
    EXPECT_EQ(copied, written);
    EXPECT_TRUE(fileExists(admin + "/geosite.dat"));
  }
}

// The rest starts a stand-in core on the fixed ports 10808/10809.
class ConnectCoreTest : public ConnectTest {
 protected:
  void SetUp() override {
    // The macro returns from SetUp, so neither the base SetUp nor the test body runs. TearDown
    // still does, and can: the saved settings were taken when the fixture was built.
    if (!privateNetwork()) GTEST_SKIP() << "needs ports 10808/10809 of a private network";
    ConnectTest::SetUp();
  }
  // microsocks on the SOCKS inbound, leaving from `from`.
  static fake::StartResult socksCore(const std::string& from = "127.0.0.2") {
    return {"", {"microsocks", "-i", "127.0.0.1", "-p", "10808", "-b", from}};
  }
  HttpResult health() { return localRequest(control.port, "GET", "/local/health"); }
  static long long coreId() { return EngineProbe::coreId(testEngine()); }
};

TEST_F(ConnectCoreTest, ConnectsInProxyModeAndDisconnectsCleanly) {
  fake::scriptStarts({socksCore()});
  HttpResult r = connect();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"connected\":true,\"mode\":\"proxy\",\"ok\":true}\n");
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_NE(config().find("\"port\": 10808"), std::string::npos) << config();
  EXPECT_EQ(config().find("\"tun\""), std::string::npos);
  EXPECT_TRUE(fileExists(dataDir + "/xray.log"));
  EXPECT_TRUE(proxyOn());
  EXPECT_EQ(fake::describeValue(fake::proxyValue("ProxyServer")), "string 127.0.0.1:10809");
  EXPECT_EQ(pinned(), "127.0.0.2");
  EXPECT_NE(health().body.find("\"connected\":true"), std::string::npos);

  // From here on the log holds the teardown alone.
  fake::clearCalls();
  // A disconnect is taken with DELETE as well as with POST, unlike a connect.
  HttpResult d = localRequest(control.port, "DELETE", "/local/disconnect");
  EXPECT_EQ(d.body, "{\"connected\":false,\"ok\":true}\n");
  EXPECT_TRUE(hasCall("kill "));
  EXPECT_TRUE(hasCall("route del 127.0.0.2"));
  EXPECT_FALSE(proxyOn());
  EXPECT_EQ(pinned(), "");
  EXPECT_NE(health().body.find("\"connected\":false"), std::string::npos);
}

// Commands take effect in the order they came, however long each takes: a
// disconnect and a connect sent back to back end connected, a connect and a
// disconnect end disconnected, the connect told it was called off.
TEST_F(ConnectCoreTest, BackToBackCommandsEndAsTheLastOneAsked) {
  // Two results for each of the two rounds: one for the opening connect and one for the connect
  // after the disconnect. The connect that is called off takes none, being stopped 50 ms into the
  // service's 300 ms delay.
  fake::scriptStarts({socksCore(), socksCore(), socksCore(), socksCore()});
  service.slow(std::chrono::milliseconds(300));
  auto disconnect = [&] { return localRequest(control.port, "POST", "/local/disconnect"); };
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(connect().status, 200);
    HttpResult second;
    std::thread first([&] { disconnect(); });
    // Gives the first command time to arrive before the second is sent; the test is about the
    // order of arrival.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    second = connect();
    first.join();
    EXPECT_EQ(second.status, 200) << second.body;
    EXPECT_EQ(testEngine().view().state, LinkState::Connected);
    EXPECT_TRUE(proxyOn());

    // Brings the connection down first. A connect in the mode that is already up would be answered
    // from the running core, with nothing left to call off.
    disconnect();
    HttpResult cancelled;
    std::thread later([&] { cancelled = connect(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    disconnect();
    later.join();
    EXPECT_EQ(cancelled.body, "{\"error\":\"подключение отменено\"}\n");
    EXPECT_EQ(testEngine().view().state, LinkState::Disconnected);
    EXPECT_FALSE(proxyOn());
    EXPECT_EQ(pinned(), "");
  }
}

// A restore of the proxy that fails keeps the saved values and says so; the
// retry puts them back once the setting can be written again.
TEST_F(ConnectCoreTest, AFailedRestoreKeepsTheSavedValuesAndIsTriedAgain) {
  fake::scriptStarts({socksCore()});
  ASSERT_EQ(connect().status, 200);
  ASSERT_TRUE(proxyOn());
  // Set after the connect, so switching the proxy on succeeds and only the restore meets the
  // error.
  fake::failProxyWrite("ProxyEnable", "not writable");
  localRequest(control.port, "POST", "/local/disconnect");
  LinkView v = testEngine().view();
  // The teardown goes on past the failed restore: the state is Disconnected, the core and the
  // route are gone, and only the reason tells what is left over.
  EXPECT_EQ(v.state, LinkState::Disconnected);
  EXPECT_EQ(v.reason, "прокси не восстановлен: not writable");
  EXPECT_TRUE(std::filesystem::exists(dataDir + "/proxy-saved.json"));
  EXPECT_FALSE(isRunning());
  EXPECT_EQ(pinned(), "");

  // An empty message lets the writes through again.
  fake::failProxyWrite("ProxyEnable", "");
  // The reason empties once the retry has worked, so it serves as the signal to wait for. The file
  // of saved values is gone only after that.
  ASSERT_TRUE(waitFor([] { return testEngine().view().reason.empty(); }, std::chrono::seconds(8)));
  EXPECT_FALSE(proxyOn());
  EXPECT_FALSE(std::filesystem::exists(dataDir + "/proxy-saved.json"));
}

// A node route the kernel keeps after the teardown is reported and removed by
// a later try.
TEST_F(ConnectCoreTest, ANodeRouteThatStaysIsReportedAndRemovedLater) {
  fake::scriptStarts({socksCore()});
  ASSERT_EQ(connect().status, 200);
  // Makes sure the route is really there, or its absence at the end would prove nothing.
  ASSERT_TRUE(platform::hostRoutePresent("127.0.0.2", "192.168.7.1"));
  fake::refuseRouteRemoval(true);
  localRequest(control.port, "POST", "/local/disconnect");
  LinkView v = testEngine().view();
  EXPECT_EQ(v.state, LinkState::Disconnected);
  // Only the route is left over; the proxy and the core are put away as usual.
  EXPECT_EQ(v.reason, "маршрут к узлу не удалён");
  EXPECT_FALSE(proxyOn());
  EXPECT_FALSE(isRunning());

  fake::refuseRouteRemoval(false);
  ASSERT_TRUE(waitFor([] { return testEngine().view().reason.empty(); }, std::chrono::seconds(8)));
  EXPECT_FALSE(platform::hostRoutePresent("127.0.0.2", "192.168.7.1"));
}

// A connect is "connecting" from its arrival: the mode cannot change under it,
// and it builds the mode it was asked in. A connect in the mode that is up
// keeps the running core and asks the service nothing.
TEST_F(ConnectCoreTest, AConnectKeepsItsModeAndASecondKeepsTheCore) {
  // Only the first result is meant to be used. With a second one at hand, an unwanted restart
  // would run and show up as another core id.
  fake::scriptStarts({socksCore(), socksCore()});
  service.slow(std::chrono::milliseconds(400));
  HttpResult first;
  std::thread connecting([&] { first = connect(); });
  // 100 ms into the service's 400 ms delay the connect is still waiting for its configuration, and
  // the state has to say Connecting already.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(testEngine().view().state, LinkState::Connecting);
  EXPECT_EQ(localRequest(control.port, "POST", "/local/mode", "{\"mode\":\"full\"}").body,
            "{\"error\":\"сначала отключись\"}\n");
  connecting.join();
  EXPECT_EQ(first.body, "{\"connected\":true,\"mode\":\"proxy\",\"ok\":true}\n");

  long long core = coreId();
  // Noted before the second connect, which has to leave the core id and the service's count as
  // they are.
  int asked = service.hits();
  fake::clearCalls();
  HttpResult again = connect();
  EXPECT_EQ(again.body, first.body);
  EXPECT_EQ(coreId(), core);
  EXPECT_EQ(service.hits(), asked);
  EXPECT_FALSE(hasCall("kill"));
  EXPECT_FALSE(hasCall("start "));
}

// The core's own exit while connected: the client says so, keeps the proxy
// and the route, and starts the core again on the same configuration.
TEST_F(ConnectCoreTest, ACoreThatDiesIsStartedAgain) {
  fake::scriptStarts({socksCore(), socksCore()});
  ASSERT_EQ(connect().status, 200);
  long long first = coreId();
  // Cleared before the core ends, so the count below is of restarts alone: 1, without the first
  // start.
  fake::clearCalls();
  fake::endChild(first, "сигнал 9 (SIGKILL)", "core: last words\n");
  ASSERT_TRUE(waitFor([] { return testEngine().view().state != LinkState::Connected; },
                      std::chrono::seconds(1)));
  LinkView v = testEngine().view();
  EXPECT_EQ(v.state, LinkState::Reconnecting);
  // The reason is the exit text, then a newline and the core's last output. With no output the
  // newline is missing too, as the later tests show.
  EXPECT_EQ(v.reason, "ядро завершилось: сигнал 9 (SIGKILL)\ncore: last words\n");
  // Health goes on answering connected during the tries, while the view tells Reconnecting.
  EXPECT_NE(health().body.find("\"connected\":true"), std::string::npos);
  EXPECT_EQ(localRequest(control.port, "POST", "/local/mode", "{\"mode\":\"full\"}").body,
            "{\"error\":\"сначала отключись\"}\n");
  EXPECT_TRUE(proxyOn());
  EXPECT_EQ(pinned(), "127.0.0.2");
  ASSERT_TRUE(waitFor([] { return testEngine().view().state == LinkState::Connected; },
                      std::chrono::seconds(10)));
  EXPECT_EQ(countCalls("start "), 1);
  EXPECT_FALSE(hasCall("route del"));
  // A new id proves that a new process took over, not that the old one was reported alive again.
  EXPECT_NE(coreId(), first);
  EXPECT_TRUE(proxyOn());
}

// Killed on purpose (a disconnect, a new connect's teardown), a core is no death.
TEST_F(ConnectCoreTest, AnExitAskedForStartsNothing) {
  fake::scriptStarts({socksCore()});
  ASSERT_EQ(connect().status, 200);
  long long core = coreId();
  localRequest(control.port, "POST", "/local/disconnect");
  // Cleared after the disconnect and before the core's end is reported, so any start found below
  // would be an answer to that report.
  fake::clearCalls();
  fake::endChild(core, "сигнал 9 (SIGKILL)");
  // There is no event to wait for when nothing should happen, so the test allows 1.5 seconds for
  // an unwanted start to show.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(testEngine().view().state, LinkState::Disconnected);
  EXPECT_FALSE(hasCall("start "));
}

TEST_F(ConnectCoreTest, ADisconnectDuringTheWaitStopsTheTries) {
  fake::scriptStarts({socksCore(), socksCore()});
  ASSERT_EQ(connect().status, 200);
  fake::endChild(coreId(), "код 2");
  fake::clearCalls();
  HttpResult d = localRequest(control.port, "POST", "/local/disconnect");
  EXPECT_EQ(d.status, 200);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_FALSE(hasCall("start "));
  LinkView v = testEngine().view();
  EXPECT_EQ(v.state, LinkState::Disconnected);
  // The disconnect stops the tries but keeps the cause: the view still tells how the core ended.
  EXPECT_EQ(v.reason, "ядро завершилось: код 2");
  EXPECT_FALSE(proxyOn());
}

// Giving up runs the one teardown and keeps the reason: on the fourth death
// within a minute, or when the third try fails.
TEST_F(ConnectCoreTest, TheTriesGiveUpCleanly) {
  // Both cases come to four starts, 1 + 3. In the first, three restarts work and the fourth death
  // ends it; in the second, one death is followed by three refused tries.
  struct Case {
    std::string name;
    int deaths;
    std::vector<fake::StartResult> restarts;
    int tries;
  } cases[] = {
      {"four deaths", 4, {socksCore(), socksCore(), socksCore()}, 3},
      {"three failed tries", 1, {{"refused", {}}, {"refused", {}}, {"refused", {}}}, 3},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<fake::StartResult> starts = {socksCore()};
    starts.insert(starts.end(), c.restarts.begin(), c.restarts.end());
    fake::scriptStarts(starts);
    ASSERT_EQ(connect().status, 200);
    for (int d = 0; d < c.deaths; ++d) {
      // Waits for Connected, so each death hits a core that is up; the wait after it sees the
      // state leave Connected. Without that second wait the next round could take the old state
      // for the new one and end the same core twice.
      ASSERT_TRUE(waitFor([] { return testEngine().view().state == LinkState::Connected; },
                          std::chrono::seconds(10)));
      fake::endChild(coreId(), "сигнал 9 (SIGKILL)");
      ASSERT_TRUE(waitFor([] { return testEngine().view().state != LinkState::Connected; },
                          std::chrono::seconds(1)));
    }
    ASSERT_TRUE(waitFor([] { return testEngine().view().state == LinkState::Disconnected; },
                        std::chrono::seconds(30)));
    // The reason stays that of the core's death, even where the last thing to fail was a start.
    EXPECT_EQ(testEngine().view().reason, "ядро завершилось: сигнал 9 (SIGKILL)");
    EXPECT_EQ(countCalls("start "), 1 + c.tries);
    EXPECT_FALSE(isRunning());
    EXPECT_EQ(pinned(), "");
    EXPECT_FALSE(proxyOn());
    EXPECT_NE(health().body.find("\"connected\":false"), std::string::npos);
    fake::stopRealChildren();
    // The next case counts its starts from an empty log.
    fake::clearCalls();
  }
}

// What the watchers of the network and of sleep call: a re-pin through the
// gateway of the moment, and a tunnel check that reconnects when it fails.
TEST_F(ConnectCoreTest, TheWatchersRepinTheNodeAndReconnectOnAFailedCheck) {
  Engine& engine = testEngine();
  // With nothing connected, both calls return without touching a route, and the tunnel check
  // counts as passed.
  EXPECT_EQ(engine.repinNode(), Repin::NothingPinned);
  EXPECT_TRUE(engine.checkTunnel()) << "nothing up";
  EXPECT_FALSE(hasCall("route add"));
  fake::scriptStarts({socksCore(), socksCore()});
  ASSERT_EQ(connect().status, 200);
  EXPECT_TRUE(engine.connected());
  EXPECT_TRUE(engine.nodePinned());

  fake::setRouteProbe({"", 0, "wlan0|10.1.1.1#0\n"});
  fake::clearCalls();
  EXPECT_EQ(engine.repinNode(), Repin::Moved);
  EXPECT_EQ(engine.repinNode(), Repin::Unchanged);
  EXPECT_TRUE(hasCall("route add 127.0.0.2 10.1.1.1"));
  EXPECT_TRUE(engine.checkTunnel());
  EXPECT_EQ(engine.view().state, LinkState::Connected);

  long long first = coreId();
  echo.answer("127.0.0.2", "127.0.0.1");
  EXPECT_FALSE(engine.checkTunnel());
  LinkView v = engine.view();
  EXPECT_EQ(v.state, LinkState::Reconnecting);
  EXPECT_EQ(v.reason, "выход тот же (127.0.0.1) — маршрут до ноды не прописался");
  EXPECT_TRUE(proxyOn());
  EXPECT_EQ(pinned(), "127.0.0.2");
  // Puts the true answer back, so that the check of the restarted connection can pass.
  echo.answer("127.0.0.2", "127.0.0.2");
  ASSERT_TRUE(waitFor([&] { return engine.view().state == LinkState::Connected; },
                      std::chrono::seconds(10)));
  EXPECT_NE(coreId(), first);
  EXPECT_EQ(countCalls("start "), 1);
}

// The system's events while connected. Each event is told as the platform
// tells it; what follows is the client's own doing.
class WatchedConnectionTest : public ConnectCoreTest {
 protected:
  // The callbacks the engine registered, filled in by connectAndForget. Until then they are empty
  // and must not be called.
  platform::SystemWatch watch;
  // The total of the echo server's requests, with those of the connect itself among them. Tests
  // therefore note it first and compare with that.
  int checks() const { return *echo.hits; }
  // Returns void because the ASSERT macros need it. A failed ASSERT leaves only this helper, not
  // the test that called it. The second scripted core is for tests in which the connection is made
  // again.
  void connectAndForget() {
    fake::scriptStarts({socksCore(), socksCore()});
    ASSERT_EQ(connect().status, 200);
    watch = fake::systemWatch();
    ASSERT_TRUE(watch.routeChanged && watch.resumed && watch.shutdownAhead);
    fake::clearCalls();
  }
  void newDefaultRoute(const std::string& line) { fake::setRouteProbe({"", 0, line + "\n"}); }
};

TEST_F(WatchedConnectionTest, TheNodeRouteFollowsANewDefaultGatewayAndTheTunnelIsChecked) {
  connectAndForget();
  int before = checks();
  newDefaultRoute("wlan0|10.0.0.1#0");
  watch.routeChanged();
  ASSERT_TRUE(
      waitFor([] { return hasCall("route add 127.0.0.2 10.0.0.1"); }, std::chrono::seconds(3)));
  EXPECT_TRUE(waitFor([&] { return checks() == before + 1; }, std::chrono::seconds(5)));
  // The whole log is compared, so a second probe or another move would fail the test. It is read
  // after the tunnel check has arrived, when the move is over.
  EXPECT_EQ(fake::calls(), (std::vector<std::string>{"probe", "route del 127.0.0.2",
                                                     "route add 127.0.0.2 10.0.0.1"}));
  EXPECT_EQ(testEngine().view().state, LinkState::Connected);
  EXPECT_EQ(pinned(), "127.0.0.2");
}

// A link that drops and comes back on the same network: the kernel took the
// node route with the address, the gateway is what it was, and the route is
// pinned again through it.
TEST_F(WatchedConnectionTest, ARouteLostWithItsLinkIsPinnedAgainThroughTheSameGateway) {
  connectAndForget();
  fake::loseHostRoutes();
  watch.routeChanged();
  ASSERT_TRUE(
      waitFor([] { return hasCall("route add 127.0.0.2 192.168.7.1"); }, std::chrono::seconds(3)));
  EXPECT_TRUE(platform::hostRoutePresent("127.0.0.2", "192.168.7.1"));
  EXPECT_EQ(testEngine().view().state, LinkState::Connected);
  EXPECT_EQ(pinned(), "127.0.0.2");
}

TEST_F(WatchedConnectionTest, ARouteEventWithoutANewGatewayMovesNothing) {
  // In the first three cases the route is probed and the pin is left alone: the gateway is the
  // same, there is none, or the probe failed. In the last nothing is pinned, and the event ends
  // before the probe even though the gateway is new.
  struct Case {
    std::string name;
    bool connected;
    platform::RunResult probe;
    bool probed;
  } cases[] = {
      {"same gateway", true, {"", 0, "eth0|192.168.7.1#0\n"}, true},
      {"no default route left", true, {"", 0, "#0\n"}, true},
      {"probe fails", true, {"route probe: cannot read", -1, ""}, true},
      {"nothing pinned", false, {"", 0, "wlan0|10.0.0.1#0\n"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The case without a connection uses the callbacks kept from the cases before it, so it can't
    // come first in the list.
    if (c.connected) connectAndForget();
    int before = checks();
    fake::setRouteProbe(c.probe);
    watch.routeChanged();
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(hasCall("probe"), c.probed);
    EXPECT_FALSE(hasCall("route "));
    EXPECT_EQ(checks(), before);
    localRequest(control.port, "POST", "/local/disconnect");
    fake::stopRealChildren();
    // The next case connects before it scripts its own probe, so it needs the ordinary route back.
    fake::setRouteProbe({"", 0, "eth0|192.168.7.1#0\n"});
    fake::clearCalls();
  }
}

TEST_F(WatchedConnectionTest, AFlappingLinkMovesTheRouteAtMostOnceASecond) {
  connectAndForget();
  auto start = std::chrono::steady_clock::now();
  // Ten flaps 250 ms apart take about 2.5 seconds. Even rounds go to wlan0 and odd ones to eth0,
  // so the last, round 9, ends on eth0.
  for (int i = 0; i < 10; ++i) {
    newDefaultRoute(i % 2 ? "eth0|192.168.7.1#0" : "wlan0|10.0.0.1#0");
    watch.routeChanged();
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // The last flap went back to eth0; the route ends there, however the moves fell.
  ASSERT_TRUE(waitFor(
      [] {
        auto calls = fake::calls();
        auto last = std::find_if(calls.rbegin(), calls.rend(),
                                 [](const std::string& c) { return c.rfind("route add", 0) == 0; });
        // No move so far is accepted as well, since the route was on eth0 to begin with. The count
        // below then asks for at least one.
        return last == calls.rend() || *last == "route add 127.0.0.2 192.168.7.1";
      },
      std::chrono::seconds(3)));
  // Lets a move that is still held back happen before they are counted.
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  int moves = countCalls("route add");
  EXPECT_GE(moves, 1);
  // For 2.5 seconds the limit is 2 + 2 = 4 moves, against ten events. The added 2 makes up for the
  // rounding down and for a move after the loop.
  EXPECT_LE(moves, static_cast<int>(seconds) + 2);
  EXPECT_LE(countCalls("probe"), static_cast<int>(seconds) + 2);
  EXPECT_EQ(testEngine().view().state, LinkState::Connected);
}

TEST_F(WatchedConnectionTest, AWakeChecksTheTunnelOnceAndAFailedCheckReconnects) {
  connectAndForget();
  int before = checks();
  watch.resumed();
  ASSERT_TRUE(waitFor([&] { return checks() == before + 1; }, std::chrono::seconds(5)));
  // Leaves time for a second check, which must not come.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(checks(), before + 1);
  EXPECT_EQ(testEngine().view().state, LinkState::Connected);
  // The wake looks for a default route before it checks; it moves nothing.
  EXPECT_FALSE(hasCall("route "));

  // Traffic now leaves with the address seen without the tunnel.
  echo.answer("127.0.0.2", "198.51.100.7\n");
  echo.answer("127.0.0.1", "198.51.100.7\n");
  watch.resumed();
  ASSERT_TRUE(waitFor([] { return testEngine().view().state == LinkState::Reconnecting; },
                      std::chrono::seconds(5)));
  // The prefix "после сна: " marks a failure found after a wake; the same failure found by a
  // direct checkTunnel has none.
  EXPECT_EQ(testEngine().view().reason,
            "после сна: выход тот же (198.51.100.7) — маршрут до ноды не прописался");
  EXPECT_TRUE(proxyOn());
  EXPECT_EQ(pinned(), "127.0.0.2");
}

// A wake before the network is back checks nothing until a default route is
// there again; a check that finds the connection busy waits for it.
TEST_F(WatchedConnectionTest, AWakeWaitsForTheNetworkAndABusyCheckIsNotDropped) {
  connectAndForget();
  int before = checks();
  newDefaultRoute("#0");
  watch.resumed();
  // The wake has been told but there is no default route, so the count must stand still. The
  // route's return is enough to release the check; no second wake is sent.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(checks(), before) << "checked without a network";
  newDefaultRoute("eth0|192.168.7.1#0");
  ASSERT_TRUE(waitFor([&] { return checks() == before + 1; }, std::chrono::seconds(3)));

  {
    // Keeps the engine occupied until the closing brace. The check asked for inside must not run
    // there, and must run once the block ends: before + 1 inside, before + 2 after it.
    EngineProbe::Busy busy(testEngine());
    watch.resumed();
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    EXPECT_EQ(checks(), before + 1);
  }
  EXPECT_TRUE(waitFor([&] { return checks() == before + 2; }, std::chrono::seconds(3)));
  EXPECT_EQ(testEngine().view().state, LinkState::Connected);
}

TEST_F(WatchedConnectionTest, TheShutdownIsHeldWhileConnectedAndWaitsForTheExitCleanup) {
  EXPECT_FALSE(fake::shutdownHeld());
  connectAndForget();
  EXPECT_TRUE(fake::shutdownHeld());
  localRequest(control.port, "POST", "/local/disconnect");
  EXPECT_FALSE(fake::shutdownHeld());

  connectAndForget();
  EXPECT_TRUE(fake::shutdownHeld());
  // Nothing is waited for after this call, so the whole cleanup has to be done by the time it
  // returns, and the shutdown may only be let go then.
  watch.shutdownAhead();
  EXPECT_FALSE(fake::shutdownHeld());
  EXPECT_FALSE(isRunning());
  EXPECT_FALSE(proxyOn());
  EXPECT_TRUE(hasCall("route del 127.0.0.2"));
  EXPECT_EQ(testEngine().view().state, LinkState::Disconnected);
}

TEST_F(ConnectCoreTest, TunDecisionFollowsModeRightsAndOtherVPN) {
  struct Case {
    std::string mode;
    bool otherVPN;
    bool wantTun;
  } cases[] = {
      {"full", false, true},
      {"foreign", false, true},
      {"full", true, false},
      {"proxy", false, false},
  };
  // The rights stay the same for all four cases; only the mode and the other VPN vary. With
  // another VPN up, even "full" runs without TUN.
  fake::setElevated(true);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode + (c.otherVPN ? " with another VPN" : ""));
    setMode(c.mode);
    fake::setRouteProbe({"", 0, std::string("eth0|192.168.7.1#") + (c.otherVPN ? "1" : "0")});
    fake::scriptStarts({socksCore()});
    HttpResult r = connect();
    EXPECT_EQ(r.body, "{\"connected\":true,\"mode\":\"" + c.mode + "\",\"ok\":true}\n");
    EXPECT_EQ(config().find("\"tun\"") != std::string::npos, c.wantTun) << config();
    // The system proxy and TUN exclude each other: one is on exactly where the other is not.
    EXPECT_EQ(proxyOn(), !c.wantTun);
    // Each case starts from a closed connection, as the running core would otherwise answer for
    // the next one.
    testEngine().disconnect();
    fake::stopRealChildren();
  }
}

TEST_F(ConnectCoreTest, ATunCoreThatFailsIsReplacedByOneWithoutTun) {
  setMode("full");
  fake::setElevated(true);
  // The first start fails outright; the second, without TUN, is up. The reply still names the mode
  // asked for, "full", while the proxy carries the traffic.
  fake::scriptStarts({{"tun refused", {}}, socksCore()});
  HttpResult r = connect();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"connected\":true,\"mode\":\"full\",\"ok\":true}\n");
  EXPECT_EQ(config().find("\"tun\""), std::string::npos) << config();
  EXPECT_TRUE(proxyOn());
}

// A TUN core that starts and ends at once is dropped alone: the node route
// stays pinned throughout, and the state tells that TUN does not run.
TEST_F(ConnectCoreTest, ATunFallbackKeepsTheRouteAndSaysSo) {
  setMode("full");
  fake::setElevated(true);
  // The command "true" starts without an error and exits at once, so the failure shows only after
  // the start.
  fake::scriptStarts({{"", {"true"}}, socksCore()});
  HttpResult r = connect();
  EXPECT_EQ(r.body, "{\"connected\":true,\"mode\":\"full\",\"ok\":true}\n");
  // The pin's own removal of an older route, and nothing after it.
  EXPECT_EQ(countCalls("route del 127.0.0.2"), 1);
  EXPECT_EQ(countCalls("route add 127.0.0.2"), 1);
  EXPECT_EQ(pinned(), "127.0.0.2");
  // The fallback is not counted as a try, and "tun" is false although the mode is "full".
  EXPECT_EQ(localRequest(control.port, "GET", "/local/state").body,
            "{\"reason\":\"\",\"state\":\"connected\",\"tries\":0,\"tun\":false}\n");
}

// A TUN core whose device never carries traffic, or whose tunnel answers no
// DNS question, is no TUN form: the connection goes on without TUN and
// without a guard that would block everything.
TEST_F(ConnectCoreTest, ATunPathThatDoesNotCarryIsTheFallback) {
  struct Case {
    const char* name;
    // Errors for the two steps of the path check, the route through the device and the DNS
    // question; an empty text lets the step pass.
    std::string routes, resolver;
    bool tun;
  };
  const Case cases[] = {
      {"the device carries and names resolve", "", "", true},
      {"no device", "no device korvotun", "", false},
      {"no answer through it", "", "no answer for example.com", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    setMode("full");
    fake::setElevated(true);
    fake::setTunPath(c.routes, c.resolver);
    // The second core is for the fallback; the first case leaves it unused.
    fake::scriptStarts({socksCore(), socksCore()});
    fake::clearCalls();
    ASSERT_EQ(connect().status, 200);
    EXPECT_EQ(fake::guardUp(), c.tun);
    EXPECT_EQ(config().find("\"tun\"") != std::string::npos, c.tun) << config();
    EXPECT_EQ(proxyOn(), !c.tun);
    std::string state = localRequest(control.port, "GET", "/local/state").body;
    EXPECT_NE(state.find(c.tun ? "\"tun\":true" : "\"tun\":false"), std::string::npos) << state;
    if (c.tun) {
      // The route through the device is looked at before a name is asked for, so a missing device
      // is found first.
      EXPECT_LT(at("tun routes korvotun 1.1.1.1"), at("resolve "));
    }
    testEngine().disconnect();
    fake::stopRealChildren();
  }
}

// In the TUN form the leak guard stands from before the core starts, through
// the tries after a death, until the teardown has put everything else back;
// the form without TUN has none, and a guard that cannot be had is no TUN form.
TEST_F(ConnectCoreTest, TheLeakGuardStandsFromBeforeATunCoreUntilTheTeardown) {
  setMode("full");
  fake::setElevated(true);
  fake::scriptStarts({socksCore(), socksCore()});
  ASSERT_EQ(connect().status, 200);
  EXPECT_TRUE(fake::guardUp());
  EXPECT_LT(at("guard raise korvotun 0x6b6f7276"), at("start "));
  fake::endChild(coreId(), "сигнал 9 (SIGKILL)");
  ASSERT_TRUE(waitFor([] { return testEngine().view().state != LinkState::Connected; },
                      std::chrono::seconds(1)));
  EXPECT_TRUE(fake::guardUp()) << "lowered while reconnecting";
  ASSERT_TRUE(waitFor([] { return testEngine().view().state == LinkState::Connected; },
                      std::chrono::seconds(5)));
  EXPECT_TRUE(fake::guardUp());
  fake::clearCalls();
  localRequest(control.port, "POST", "/local/disconnect");
  EXPECT_FALSE(fake::guardUp());
  // The guard goes last, so nothing leaves unguarded while the node route is still being removed.
  EXPECT_LT(at("route del 127.0.0.2"), at("guard lower"));

  struct Case {
    // In the third case a single start is scripted, unlike the second: without a guard the TUN
    // core is not started at all, and the first start is already the one without TUN.
    std::string name, mode, guardError;
    std::vector<fake::StartResult> starts;
  } cases[] = {
      {"the proxy mode", "proxy", "", {socksCore()}},
      {"a TUN core that fails", "full", "", {{"tun refused", {}}, socksCore()}},
      {"a guard that cannot be had", "foreign", "no nftables", {socksCore()}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    setMode(c.mode);
    fake::setGuardError(c.guardError);
    fake::scriptStarts(c.starts);
    fake::clearCalls();
    ASSERT_EQ(connect().status, 200);
    EXPECT_FALSE(fake::guardUp());
    EXPECT_EQ(config().find("\"tun\""), std::string::npos) << config();
    EXPECT_NE(localRequest(control.port, "GET", "/local/state").body.find("\"tun\":false"),
              std::string::npos);
    // SetUp does not clear this error, so the test takes it back itself.
    fake::setGuardError("");
    localRequest(control.port, "POST", "/local/disconnect");
  }
}

TEST_F(ConnectCoreTest, ACoreThatNeverListensIsTornDown) {
  // The process lives but opens no port, so the connect gives up waiting. Since a core did run,
  // the whole teardown follows, and the route goes with it.
  fake::scriptStarts({{"", {"sleep", "30"}}});
  HttpResult r = connect();
  EXPECT_EQ(r.body, "{\"error\":\"ядро не стартовало\"}\n");
  EXPECT_FALSE(isRunning());
  EXPECT_EQ(pinned(), "");
  EXPECT_TRUE(hasCall("route del 127.0.0.2"));
  EXPECT_FALSE(proxyOn());
  EXPECT_EQ(countCalls("kill "), 2);  // the stray kill and the core's own
}

// Another program on either of the core's ports is never taken for the
// core: the connect fails with what holds it, and nothing stays up.
TEST_F(ConnectCoreTest, AnotherProgramOnTheCoresPortsIsNotTheCore) {
  for (uint16_t port : {10808, 10809}) {
    SCOPED_TRACE(port);
    // The message has to name the very port that is taken, so each is tried alone. The next SetUp
    // frees them again.
    fake::setPortsTaken({port});
    fake::scriptStarts({socksCore()});
    HttpResult r = connect();
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body,
              "{\"error\":\"порт " + std::to_string(port) + " занят другой программой\"}\n");
    EXPECT_FALSE(isRunning());
    EXPECT_FALSE(proxyOn());
    EXPECT_EQ(pinned(), "");
    fake::stopRealChildren();
  }
}

// Both failures come after the core is up, so the whole connection has to be taken back. An exit
// that did not change is the node's side, 502; a proxy that can't be written is the local
// machine's, 500.
TEST_F(ConnectCoreTest, FailedChecksAfterTheStartDisconnect) {
  struct Case {
    std::string name;
    fake::StartResult core;
    std::string failWrite;  // proxy value whose write fails
    int status;
    std::string error;
  } cases[] = {
      {"same exit", socksCore("127.0.0.1"), "", 502,
       "выход тот же (127.0.0.1) — маршрут до ноды не прописался"},
      {"proxy switch", socksCore(), "ProxyEnable", 500, "прокси: access denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake::scriptStarts({c.core});
    // The field only says whether the write fails; an empty message leaves it working.
    fake::failProxyWrite("ProxyEnable", c.failWrite.empty() ? "" : "access denied");
    HttpResult r = connect();
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, "{\"error\":\"" + c.error + "\"}\n");
    EXPECT_FALSE(isRunning());
    EXPECT_EQ(pinned(), "");
    EXPECT_FALSE(proxyOn());
    fake::failProxyWrite("ProxyEnable", "");
    fake::stopRealChildren();
  }
}

TEST_F(ConnectCoreTest, ACoreThatListensButCarriesNothingIsTornDown) {
  // Something accepts on the SOCKS port but speaks no SOCKS; the HTTP port is closed.
  std::string err;
  // No start is scripted: this listener makes the port look open, so the connect gets past the
  // wait for the core and fails on the request through it, with 502.
  auto notSocks = listenTCP("127.0.0.1", 10808, err);
  ASSERT_TRUE(notSocks) << err;
  // The thread is detached and holds the listener by value, so it does not depend on the test's
  // own variables; closing the listener after the connect frees the port for the next test.
  std::thread([notSocks] { serve(notSocks, Router{}); }).detach();
  HttpResult r = connect();
  closeListener(*notSocks);
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.body,
            "{\"error\":\"нет ответа от ноды. Нажми подключить ещё раз после запроса прав\"}\n");
  EXPECT_FALSE(isRunning());
  EXPECT_EQ(pinned(), "");
  EXPECT_FALSE(proxyOn());
}

}  // namespace

// The route mode: route.txt at start-up and the /local/mode endpoint.
#include "mode.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>

#include "app.h"
#include "appdir.h"
#include "engine_probe.h"
#include "fake_platform.h"
#include "filewrite.h"
#include "test_support.h"
#include "text.h"

namespace {

struct RouteMode : ::testing::Test {
  TempDir dir;
  std::string file;

  void SetUp() override {
    fake::setConfigDir(dir.path);
    fake::setElevated(false);
    file = appDir() + "/route.txt";
    setState(false, "proxy");
  }
  static void setState(bool connected, const std::string& mode) {
    EngineProbe::recordCore(testEngine(),
                            connected ? std::optional(platform::Process{4242}) : std::nullopt);
    EngineProbe::setState(testEngine(), connected ? LinkState::Connected : LinkState::Disconnected);
    EngineProbe::setMode(testEngine(), mode);
  }
  static std::string currentMode() { return testEngine().mode(); }
  std::string fileContent() {
    std::string s;
    return readFile(file, s) ? s : "<none>";
  }
};

}  // namespace

TEST_F(RouteMode, LoadTakesOnlyAnExactModeAfterTrimming) {
  const std::pair<std::string, std::string> cases[] = {
      {"full", "full"},
      {"full\r\n", "full"},
      {" \t foreign \n", "foreign"},
      {"\xC2\xA0proxy\xE3\x80\x80", "proxy"},
      {"Full", "proxy"},
      {"\xEF\xBB\xBF"
       "full",
       "proxy"},
      {"fu ll", "proxy"},
      {"", "proxy"},
      {"foreign\nfull", "proxy"},
  };
  for (const auto& [content, want] : cases) {
    setState(false, "proxy");
    ASSERT_EQ(writeFile(file, content, 0600), "");
    testEngine().loadMode();
    EXPECT_EQ(currentMode(), want) << content;
    EXPECT_EQ(fileContent(), content) << "the file is never rewritten on load";
  }
}

TEST_F(RouteMode, MissingFileKeepsProxy) {
  testEngine().loadMode();
  EXPECT_EQ(currentMode(), "proxy");
  LocalServer server{controlRouter};
  HttpResult r = localRequest(server.port, "GET", "/local/mode");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"admin\":false,\"mode\":\"proxy\"}\n");
}

TEST_F(RouteMode, AFolderInPlaceOfTheFileKeepsProxyAndRefusesTheSave) {
  std::filesystem::create_directory(file);
  testEngine().loadMode();
  EXPECT_EQ(currentMode(), "proxy");
  LocalServer server{controlRouter};
  HttpResult r = localRequest(server.port, "POST", "/local/mode", R"({"mode":"full"})");
  EXPECT_NE(r.status, 0);
  EXPECT_EQ(localRequest(server.port, "GET", "/local/health").status, 200);
  EXPECT_TRUE(std::filesystem::is_directory(file));
}

// A route.txt that is a link, or a second name of a file elsewhere, is not
// read: the mode stays "proxy" whatever the other file says.
TEST_F(RouteMode, ALinkedFileIsNotReadAndKeepsProxy) {
  TempDir outside;
  std::string target = outside.path + "/mode";
  ASSERT_EQ(writeFile(target, "full", 0600), "");
  std::filesystem::create_symlink(target, file);
  testEngine().loadMode();
  EXPECT_EQ(currentMode(), "proxy");
  std::filesystem::remove(file);
  std::filesystem::create_hard_link(target, file);
  testEngine().loadMode();
  EXPECT_EQ(currentMode(), "proxy");
}

TEST_F(RouteMode, PostSavesValidModesExactly) {
  LocalServer server{controlRouter};
  const std::pair<std::string, std::string> cases[] = {
      {R"({"mode":"foreign"})", "foreign"},
      {R"({"MODE":"full"})", "full"},
      {R"({"mode":"proxy","extra":1})", "proxy"},
      {R"({"mode":"proxy"})", "proxy"},  // the mode in force is written again
  };
  for (const auto& [body, mode] : cases) {
    std::remove(file.c_str());
    HttpResult r = localRequest(server.port, "POST", "/local/mode", body);
    EXPECT_EQ(r.status, 200) << body;
    EXPECT_EQ(r.body, "{\"admin\":false,\"mode\":\"" + mode + "\"}\n");
    EXPECT_EQ(fileContent(), mode);
    EXPECT_EQ(currentMode(), mode);
  }
}

TEST_F(RouteMode, PostRefusesInvalidModesBeforeTheConnectionTest) {
  LocalServer server{controlRouter};
  for (bool connected : {false, true}) {
    setState(connected, "proxy");
    for (const char* body : {R"({"mode":"Full"})", R"({"mode":" full"})", R"({"mode":5})", "{}", "",
                             "not json", "[\"full\"]"}) {
      HttpResult r = localRequest(server.port, "POST", "/local/mode", body);
      EXPECT_EQ(r.status, 400) << body;
      EXPECT_EQ(r.header("Content-Type"), "application/json");
      EXPECT_EQ(r.body, "{\"error\":\"режим: proxy, foreign или full\"}\n");
    }
  }
  EXPECT_EQ(currentMode(), "proxy");
  EXPECT_EQ(fileContent(), "<none>");
}

TEST_F(RouteMode, PostWhileConnectedIsRefusedAndChangesNothing) {
  LocalServer server{controlRouter};
  setState(true, "proxy");
  HttpResult r = localRequest(server.port, "POST", "/local/mode", R"({"mode":"full"})");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body, "{\"error\":\"сначала отключись\"}\n");
  EXPECT_EQ(localRequest(server.port, "GET", "/local/mode").body,
            "{\"admin\":false,\"mode\":\"proxy\"}\n");
  EXPECT_EQ(fileContent(), "<none>");
}

TEST_F(RouteMode, SavedFileHasOwnerOnlyPermissions) {
  LocalServer server{controlRouter};
  localRequest(server.port, "POST", "/local/mode", R"({"mode":"full"})");
  struct stat st;
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

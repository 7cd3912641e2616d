/*
 * Runs ensureXray, fetchWintun and ensureWintun against a local HTTP server and a temporary data
 * folder, and checks the returned path or error, the number of downloads and what is left on disk.
 * The request handlers read one shared Served object, which a test changes under its mutex while
 * the server runs. The serve helpers set the expected digest together with the archive, so a test
 * that wants a mismatch swaps the served bytes afterwards. Build settings are global: SetUp points
 * them at the local server and TearDown puts the earlier ones back.
 */
#include "provision.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "fake_platform.h"
#include "settings.h"
#include "sha256.h"
#include "test_support.h"
#include "text.h"

namespace fs = std::filesystem;

namespace {

using Entry = ZipEntry;

// The temporary stream closes at the end of the statement, so the data is in the file before the
// next line of the caller runs. An existing file is cut to the new contents.
void put(const std::string& path, const std::string& data) {
  std::ofstream(path) << data;
}

// Every name under a folder with its contents ("->target" for links), so a
// whole tree can be compared before and after.
std::map<std::string, std::string> snapshot(const std::string& dir) {
  // Sorted by relative path, so two snapshots compare equal whatever order the directory iteration
  // gives.
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    std::string rel = fs::relative(e.path(), dir).string();
    // The link test has to come first: is_regular_file follows links and would take a link to a
    // file for the file itself.
    if (e.is_symlink()) {
      out[rel] = "->" + fs::read_symlink(e.path()).string();
    } else if (e.is_regular_file()) {
      out[rel] = fileText(e.path().string());
    } else {
      out[rel] = "<dir>";
    }
  }
  return out;
}

// Relative paths in sorted order, subfolders included. An empty result means the folder holds
// nothing at all, not even a leftover temporary file.
std::vector<std::string> names(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& [name, _] : snapshot(dir)) out.push_back(name);
  return out;
}

// What the download server hands out, changed by the tests as they go.
struct Served {
  // Held by the handlers and by the tests around access to the fields below, as requests are
  // answered while a test is running.
  std::mutex mu;
  std::string core, driver;
  // The body is sent with a failing status too, so a test can fail the download by its status
  // alone.
  int coreStatus = 200, driverStatus = 200;
  // Counted before the status is set, so a refused download counts as a hit as well.
  int coreHits = 0, driverHits = 0;
};

// The handlers hold the shared pointer by value, which keeps Served alive for as long as a router
// can still call them.
Router downloadRouter(std::shared_ptr<Served> served) {
  Router router;
  router.add("/core.zip", [served](const Request&, Reply& reply) {
    std::lock_guard lock(served->mu);
    served->coreHits++;
    reply.status = served->coreStatus;
    reply.body = served->core;
  });
  router.add("/driver.zip", [served](const Request&, Reply& reply) {
    std::lock_guard lock(served->mu);
    served->driverHits++;
    reply.status = served->driverStatus;
    reply.body = served->driver;
  });
  // Counts nothing itself: a client that follows the redirect shows up as a hit on /core.zip.
  router.add("/moved", [](const Request&, Reply& reply) {
    reply.status = 302;
    reply.setHeader("Location", "/core.zip");
  });
  return router;
}

// Both the configured core tag and the text expected in xray.ver after an install.
const std::string tag = "v26.3.27";

class Provision : public ::testing::Test {
 protected:
  TempDir tmp;
  std::string dir;  // the data folder, inside tmp so writes outside it show
  // Has to stay above server: members are initialized in declaration order, and the server's
  // router is built from this pointer.
  std::shared_ptr<Served> served = std::make_shared<Served>();
  LocalServer server{downloadRouter(served)};
  // Copied while the fixture is constructed, before SetUp overrides anything, so TearDown can
  // restore it.
  BuildSettings saved = settings();

  void SetUp() override {
    dir = tmp.path + "/data";
    fs::create_directory(dir);
    BuildSettings s = saved;
    s.coreTag = tag;
    s.coreURL = server.url("/core.zip");
    s.driverURL = server.url("/driver.zip");
    overrideSettingsForTests(s);
    // Empty archives, but with matching digests, so a test that sets up only one of the two
    // downloads still has a consistent pair for the other.
    serveCore({});
    serveDriver({});
  }
  void TearDown() override { overrideSettingsForTests(saved); }

  void serveCore(const std::vector<Entry>& entries) { serveCoreBytes(makeZip(entries)); }
  // Takes raw bytes so that a test can serve something that is no zip under a correct digest. It
  // locks the mutex itself, so a caller must not already hold it.
  void serveCoreBytes(const std::string& bytes) {
    std::lock_guard lock(served->mu);
    served->core = bytes;
    // Starts from the settings in force, not from the saved ones, so a URL, tag or limit set
    // earlier in the test is kept.
    BuildSettings s = settings();
    s.coreSHA256 = sha256Hex(bytes);
    overrideSettingsForTests(s);
  }
  void serveDriver(const std::vector<Entry>& entries) {
    std::lock_guard lock(served->mu);
    served->driver = makeZip(entries);
    BuildSettings s = settings();
    s.driverSHA256 = sha256Hex(served->driver);
    overrideSettingsForTests(s);
  }
  int coreHits() {
    std::lock_guard lock(served->mu);
    return served->coreHits;
  }
  int driverHits() {
    std::lock_guard lock(served->mu);
    return served->driverHits;
  }
  std::string path(const std::string& name) const { return dir + "/" + name; }
  // An install that needs no download. The contents "old" differ from anything served, so reading
  // a file back tells whether it was replaced.
  void installCurrent() {
    for (const char* name : {"xray", "geoip.dat", "geosite.dat"}) put(path(name), "old");
    put(path("xray.ver"), tag);
  }
};

// Wanted files sit in a folder beside one that is not wanted, with another at the top level. An
// install has to drop the folder and leave README.md and LICENSE out.
const std::vector<Entry> release = {
    {"Xray-linux-64/xray", "core v26"},
    {"Xray-linux-64/geoip.dat", "geoip v26"},
    {"Xray-linux-64/geosite.dat", "geosite v26"},
    {"Xray-linux-64/README.md", "readme"},
    {"LICENSE", "license"},
};

TEST_F(Provision, FreshFolderGetsTheSetFlatWithModesAndMarker) {
  serveCore(release);
  std::string err;
  EXPECT_EQ(ensureXray(dir, err), path("xray"));
  EXPECT_EQ(err, "");
  // The whole folder is compared, so an unwanted archive entry or a forgotten temporary file fails
  // the test too.
  EXPECT_EQ(snapshot(dir), (std::map<std::string, std::string>{{"geoip.dat", "geoip v26"},
                                                               {"geosite.dat", "geosite v26"},
                                                               {"xray", "core v26"},
                                                               {"xray.ver", tag}}));
  // The two data files get the same mode as the core; the marker alone is not executable.
  for (const char* name : {"xray", "geoip.dat", "geosite.dat"}) {
    EXPECT_EQ(modeOf(path(name)), 0755u) << name;
  }
  EXPECT_EQ(modeOf(path("xray.ver")), 0644u);
  EXPECT_EQ(coreHits(), 1);

  // Current now: the next call touches no network.
  EXPECT_EQ(ensureXray(dir, err), path("xray"));
  EXPECT_EQ(err, "");
  EXPECT_EQ(coreHits(), 1);
}

// White space is dropped at both ends and the rest must equal the tag exactly, case included. "
// v26.3.27 \r\n" becomes the tag and skips the download, while "v26.3.27\nx" keeps its inner line
// break and does not.
TEST_F(Provision, SkipTestReadsTheMarkerTrimmed) {
  serveCore(release);
  struct Case {
    const char* marker;  // nullptr: no marker file
    bool downloads;
  };
  const Case cases[] = {
      {"v26.3.27", false}, {"v26.3.27\n", false}, {"  v26.3.27 \r\n", false}, {"\tv26.3.27", false},
      {"v26.3.26", true},  {"v26.3.27x", true},   {"V26.3.27", true},         {"v26.3.27\nx", true},
      {"", true},          {nullptr, true},
  };
  for (const auto& c : cases) {
    // Written again for each case, because a case that downloads leaves the release contents
    // behind.
    for (const char* name : {"xray", "geoip.dat", "geosite.dat"}) put(path(name), "old");
    fs::remove(path("xray.ver"));
    if (c.marker) put(path("xray.ver"), c.marker);
    // The counter runs on through all cases, so each one looks at the difference: 1 for a
    // download, 0 for none.
    int before = coreHits();
    std::string err;
    EXPECT_EQ(ensureXray(dir, err), path("xray"));
    EXPECT_EQ(err, "");
    std::string label = c.marker ? c.marker : "(none)";
    EXPECT_EQ(coreHits() - before, c.downloads ? 1 : 0) << label;
    EXPECT_EQ(fileText(path("xray")), c.downloads ? "core v26" : "old") << label;
  }
}

TEST_F(Provision, MissingGeositeDownloadsMissingGeoipDoesNot) {
  serveCore({{"xray", "new core"},
             {"geoip.dat", "new geoip"},
             {"geosite.dat", "new geosite"},
             {"wintun.dll", "new driver"}});
  installCurrent();
  std::string err;

  // Tried first because the download that a missing geosite.dat sets off brings geoip.dat back as
  // well.
  fs::remove(path("geoip.dat"));
  EXPECT_EQ(ensureXray(dir, err), path("xray"));
  EXPECT_EQ(coreHits(), 0);
  EXPECT_FALSE(fileExists(path("geoip.dat")));

  fs::remove(path("geosite.dat"));
  EXPECT_EQ(ensureXray(dir, err), path("xray"));
  EXPECT_EQ(err, "");
  EXPECT_EQ(coreHits(), 1);
  for (const auto& [name, data] : {std::pair{"xray", "new core"},
                                   {"geoip.dat", "new geoip"},
                                   {"geosite.dat", "new geosite"},
                                   {"wintun.dll", "new driver"}}) {
    EXPECT_EQ(fileText(path(name)), data) << name;
  }
}

// Separators of both kinds end a folder name, and trailing ones are dropped before the last part
// is taken: "deep/er/geoip.dat//" gives geoip.dat. The match is case-sensitive.
TEST_F(Provision, BaseNameRules) {
  struct Case {
    const char* what;
    std::vector<Entry> entries;
    std::string err;
    // After "xray not in zip" the files already extracted stay, but no xray.ver is written, so the
    // next call downloads again.
    std::map<std::string, std::string> files;  // the data folder afterwards
  };
  const std::map<std::string, std::string> none;
  const Case cases[] = {
      {"backslashes and trailing separators",
       {{"dist\\bin\\xray\\", "bs core"}, {"deep/er/geoip.dat//", "gi"}, {"geosite.dat", "gs"}},
       "",
       {{"xray", "bs core"}, {"geoip.dat", "gi"}, {"geosite.dat", "gs"}, {"xray.ver", tag}}},
      {"the later of two equal base names wins",
       {{"a/xray", "first"}, {"geosite.dat", "gs"}, {"b/xray", "second"}},
       "",
       {{"xray", "second"}, {"geosite.dat", "gs"}, {"xray.ver", tag}}},
      {"a case variant is not the core",
       {{"Xray", "wrong case"}, {"GEOIP.DAT", "x"}, {"geosite.dat", "gs"}},
       "xray not in zip",
       {{"geosite.dat", "gs"}}},
      {"the Windows file name is not the Linux core",
       {{"xray.exe", "pe"}, {"geosite.dat", "gs"}},
       "xray not in zip",
       {{"geosite.dat", "gs"}}},
  };
  for (const auto& c : cases) {
    // A core left by the case before would satisfy the check for xray and hide the expected error.
    fs::remove_all(dir);
    fs::create_directory(dir);
    serveCore(c.entries);
    std::string err;
    std::string got = ensureXray(dir, err);
    EXPECT_EQ(err, c.err) << c.what;
    EXPECT_EQ(got, c.err.empty() ? path("xray") : "") << c.what;
    EXPECT_EQ(snapshot(dir), c.files) << c.what;
  }
}

// What counts is whether xray is in the folder after extraction, not whether this archive held it.
// The earlier core is kept and the marker is still written.
TEST_F(Provision, CoreLeftFromAnEarlierInstallPasses) {
  put(path("xray"), "earlier core");
  serveCore({{"geosite.dat", "gs"}});
  std::string err;
  EXPECT_EQ(ensureXray(dir, err), path("xray"));
  EXPECT_EQ(err, "");
  EXPECT_EQ(fileText(path("xray")), "earlier core");
  EXPECT_EQ(fileText(path("xray.ver")), tag);
}

TEST_F(Provision, RedirectIsFollowed) {
  serveCore(release);
  // Only the URL changes. The digest still belongs to the release archive, which is what the
  // redirect leads to.
  BuildSettings s = settings();
  s.coreURL = server.url("/moved");
  overrideSettingsForTests(s);
  std::string err;
  EXPECT_EQ(ensureXray(dir, err), path("xray"));
  EXPECT_EQ(err, "");
  EXPECT_EQ(fileText(path("xray")), "core v26");
}

// Answers with a length it never delivers.
struct TruncatingServer {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Bound as 0, so the system picks a free port; getsockname then tells which.
  uint16_t port = 0;
  std::thread worker;
  explicit TruncatingServer(const std::string& partial) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len);
    ::listen(fd, 4);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    // Listening has already begun, so a client may connect before the worker reaches accept. The
    // worker serves one connection and holds its own copy of the partial body, as the
    // constructor's argument may be gone by then.
    worker = std::thread([this, partial] {
      int c = ::accept(fd, nullptr, nullptr);
      if (c < 0) return;
      std::string head;
      char ch;
      while (!head.ends_with("\r\n\r\n") && ::recv(c, &ch, 1, 0) == 1) head += ch;
      // Announces twice what it sends: for a partial body of 300 bytes the header says 600, and
      // the connection closes halfway.
      std::string reply =
          "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(partial.size() * 2) + "\r\n\r\n" +
          partial;
      ::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
      ::close(c);
    });
  }
  // Shutting the socket down first wakes a worker still waiting in accept, so the join ends even
  // if no client came. The descriptor is closed only once the worker no longer uses it.
  ~TruncatingServer() {
    ::shutdown(fd, SHUT_RDWR);
    worker.join();
    ::close(fd);
  }
};

TEST_F(Provision, FailuresLeaveTheFolderAsItWas) {
  std::string archive = makeZip(release);
  TruncatingServer truncating(archive.substr(0, archive.size() / 2));
  struct Case {
    const char* what;
    // Runs after the stale files are laid down and the snapshot is taken, so it must not touch the
    // folder itself.
    std::function<void()> arrange;
    std::string err;  // "" means any error
  };
  const Case cases[] = {
      {"404",
       [&] {
         // Called before the lock is taken, as serveCoreBytes locks the same non-recursive mutex.
         serveCoreBytes(archive);
         std::lock_guard lock(served->mu);
         served->coreStatus = 404;
       },
       "download xray 404 Not Found"},
      {"digest mismatch",
       [&] {
         // Leaves the digest of the real archive in the settings. The archive swapped in is well
         // formed, so the digest is what gives it away.
         serveCoreBytes(archive);
         std::lock_guard lock(served->mu);
         served->core = makeZip({{"xray", "tampered"}, {"geosite.dat", "gs"}});
       },
       ""},
      {"not a zip", [&] { serveCoreBytes("this is not an archive"); }, ""},
      {"truncated body",
       [&] {
         // Has to stay the last case: nothing in the loop puts coreURL back.
         serveCoreBytes(archive);
         BuildSettings s = settings();
         s.coreURL = "http://127.0.0.1:" + std::to_string(truncating.port) + "/core.zip";
         overrideSettingsForTests(s);
       },
       ""},
  };
  for (const auto& c : cases) {
    // An old marker makes the call download, and the stale contents would show any file replaced
    // before the failure.
    put(path("xray"), "stale core");
    put(path("geoip.dat"), "stale geoip");
    put(path("xray.ver"), "v1.0.0");
    // Taken one level above the data folder, so files left beside it are noticed too.
    auto before = snapshot(tmp.path);
    c.arrange();
    std::string err;
    EXPECT_EQ(ensureXray(dir, err), "") << c.what;
    EXPECT_NE(err, "") << c.what;
    if (!c.err.empty()) {
      EXPECT_EQ(err, c.err) << c.what;
    }
    EXPECT_EQ(snapshot(tmp.path), before) << c.what;
    std::lock_guard lock(served->mu);
    served->coreStatus = 200;
  }
}

// Ordinary folders are stripped from a name, but one with "..", a root or a drive letter is
// skipped whole: "a/../../xray" is not cut down to xray. geosite.dat travels along to show that
// the rest of the archive is still extracted.
TEST_F(Provision, HostileEntriesAreSkipped) {
  std::string outside = tmp.path + "/outside";
  const std::vector<Entry> hostile = {
      {".", "dot"},
      {"..", "dotdot"},
      {"../xray", "climbs one"},
      {"a/../../xray", "climbs from a folder"},
      {"..\\..\\xray", "climbs with backslashes"},
      {outside + "/xray", "absolute"},
      {"\\xray", "rooted with a backslash"},
      {"C:\\xray", "drive letter"},
      {"xray", "../outside/xray", true},
  };
  for (const auto& entry : hostile) {
    fs::remove_all(dir);
    fs::remove_all(outside);
    fs::create_directory(dir);
    fs::create_directory(outside);
    serveCore({entry, {"geosite.dat", "gs"}});
    std::string err;
    EXPECT_EQ(ensureXray(dir, err), "") << entry.name;
    EXPECT_EQ(err, "xray not in zip") << entry.name;
    // Covers the folder outside as well, which has to stay empty.
    EXPECT_EQ(snapshot(tmp.path),
              (std::map<std::string, std::string>{
                  {"data", "<dir>"}, {"data/geosite.dat", "gs"}, {"outside", "<dir>"}}))
        << entry.name;
  }
}

// One link stands for a data file and one for the marker. Writing through either would change
// precious; instead a regular file takes the link's place.
TEST_F(Provision, SymlinksInTheFolderAreReplacedNotFollowed) {
  put(tmp.path + "/precious", "keep me");
  fs::create_symlink(tmp.path + "/precious", path("geosite.dat"));
  fs::create_symlink(tmp.path + "/precious", path("xray.ver"));
  serveCore(release);
  std::string err;
  EXPECT_EQ(ensureXray(dir, err), path("xray"));
  EXPECT_EQ(err, "");
  EXPECT_EQ(fileText(tmp.path + "/precious"), "keep me");
  EXPECT_FALSE(fs::is_symlink(path("geosite.dat")));
  EXPECT_EQ(fileText(path("geosite.dat")), "geosite v26");
  EXPECT_EQ(fileText(path("xray.ver")), tag);
}

// One call downloads and the others return the same path without a request of their own. Each
// thread writes only its own slot in the presized vectors, so those need no lock.
TEST_F(Provision, SimultaneousCallsDownloadOnce) {
  serveCore(release);
  const int callers = 4;
  std::vector<std::string> results(callers), errors(callers);
  std::vector<std::thread> threads;
  for (int i = 0; i < callers; i++) {
    threads.emplace_back([&, i] { results[i] = ensureXray(dir, errors[i]); });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < callers; i++) {
    EXPECT_EQ(results[i], path("xray"));
    EXPECT_EQ(errors[i], "");
  }
  EXPECT_EQ(coreHits(), 1);
}

// The core archive's wintun.dll is extracted by its base name, and fetchWintun then finds a driver
// present and makes no request.
TEST_F(Provision, CoreArchiveDriverMakesTheDriverStepANoOp) {
  serveCore({{"xray", "core"}, {"geosite.dat", "gs"}, {"bin/wintun.dll", "from the core"}});
  std::string err;
  ASSERT_EQ(ensureXray(dir, err), path("xray"));
  EXPECT_EQ(fetchWintun(dir), "");
  EXPECT_EQ(ensureWintun(dir), "");
  EXPECT_EQ(driverHits(), 0);
  EXPECT_EQ(fileText(path("wintun.dll")), "from the core");
}

// The entry needs an amd64 folder above wintun.dll, in any case and with either separator. Here
// the first match wins, whereas in the core archive the later of two equal names does.
TEST_F(Provision, DriverEntryRules) {
  struct Case {
    const char* what;
    std::vector<Entry> entries;
    std::string err;
    std::string written;  // wintun.dll afterwards; "" when absent
  };
  const Case cases[] = {
      {"upper case", {{"wintun/bin/AMD64/WINTUN.DLL", "upper"}}, "", "upper"},
      {"backslashes", {{"wintun\\bin\\amd64\\wintun.dll", "backslashed"}}, "", "backslashed"},
      {"first match wins",
       {{"wintun/bin/x86/wintun.dll", "x86"},
        {"wintun/bin/amd64/wintun.dll", "first"},
        {"other/amd64/wintun.dll", "second"}},
       "",
       "first"},
      {"other processors only",
       {{"wintun/bin/arm64/wintun.dll", "arm"}, {"wintun/bin/x86/wintun.dll", "x86"}},
       "wintun.dll not in zip",
       ""},
      {"no processor folder", {{"wintun.dll", "bare"}}, "wintun.dll not in zip", ""},
  };
  for (const auto& c : cases) {
    // fetchWintun leaves a driver it finds alone, so without this the later cases would never
    // download.
    fs::remove(path("wintun.dll"));
    serveDriver(c.entries);
    EXPECT_EQ(fetchWintun(dir), c.err) << c.what;
    EXPECT_EQ(fileText(path("wintun.dll")), c.written) << c.what;
    if (!c.written.empty()) {
      EXPECT_EQ(modeOf(path("wintun.dll")), 0755u) << c.what;
    }
  }
  // The last case writes no driver and the loop removed the earlier one, so anything still here is
  // a leftover.
  EXPECT_EQ(names(dir), std::vector<std::string>{});
}

TEST_F(Provision, PresentDriverStaysUntouched) {
  put(path("wintun.dll"), "any age, any content");
  {
    // Any request would now fail, so both the empty error and the hit count show that none was
    // made.
    std::lock_guard lock(served->mu);
    served->driverStatus = 500;
  }
  EXPECT_EQ(fetchWintun(dir), "");
  EXPECT_EQ(driverHits(), 0);
  EXPECT_EQ(fileText(path("wintun.dll")), "any age, any content");
}

// An elevated copy loads only a driver it fetched itself: one it finds is
// fetched again, once.
TEST_F(Provision, AnElevatedCopyFetchesAFoundDriverAgain) {
  put(path("wintun.dll"), "planted");
  serveDriver({{"amd64/wintun.dll", "drv"}});
  // The flag outlives the fixture, so it is switched off again before the test ends.
  fake::setElevated(true);
  EXPECT_EQ(fetchWintun(dir), "");
  EXPECT_EQ(fetchWintun(dir), "");
  fake::setElevated(false);
  EXPECT_EQ(driverHits(), 1);
  EXPECT_EQ(fileText(path("wintun.dll")), "drv");
}

TEST_F(Provision, DriverFailures) {
  serveDriver({{"amd64/wintun.dll", "drv"}});
  {
    std::lock_guard lock(served->mu);
    served->driverStatus = 404;
  }
  EXPECT_EQ(fetchWintun(dir), "download wintun 404 Not Found");
  {
    std::lock_guard lock(served->mu);
    served->driverStatus = 200;
    // Set directly rather than through serveDriver, so the configured digest still belongs to the
    // archive with "drv".
    served->driver = makeZip({{"amd64/wintun.dll", "tampered"}});
  }
  EXPECT_NE(fetchWintun(dir), "");
  EXPECT_EQ(names(dir), std::vector<std::string>{});

  // An archive over the driver's cap is refused before anything else.
  {
    std::lock_guard lock(served->mu);
    // One byte over the cap of 1024 set below. These bytes fail the digest as well, so the size
    // message shows that the cap is applied first.
    served->driver = std::string(1025, 'd');
  }
  BuildSettings s = settings();
  s.driverLimits.maxBytes = 1024;
  overrideSettingsForTests(s);
  EXPECT_EQ(fetchWintun(dir), "download wintun larger than 1 KiB");
  EXPECT_EQ(names(dir), std::vector<std::string>{});
}

// ensureWintun has nothing to do on this platform, which is why the other tests call fetchWintun
// to reach the download itself.
TEST_F(Provision, NothingToFetchForTheDriverOnLinux) {
  EXPECT_EQ(ensureWintun(dir), "");
  EXPECT_EQ(driverHits(), 0);
  EXPECT_EQ(names(dir), std::vector<std::string>{});
}

}  // namespace

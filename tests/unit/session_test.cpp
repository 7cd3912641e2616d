// The saved account over real HTTP: /local/session with the stand-in protection.
#include "session.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "app.h"
#include "fake_crypto.h"
#include "fake_platform.h"
#include "filewrite.h"
#include "json.h"
#include "test_support.h"
#include "text.h"

namespace {

// Drives the session handler with real requests and checks both the answer and the file left on
// disk. The fixture points the fake platform at a temporary folder, and tests change the
// protection key or error to make storing or reading fail. Most checks pair call, which goes
// through the server, with stored, which reads the raw file past it. This record is what GET
// answers when nothing usable is saved.
const std::string emptyRecord = "{\"token\":\"\",\"email\":\"\",\"password\":\"\"}\n";

struct Session : ::testing::Test {
  // Members are destroyed in reverse order, so the server goes before the folder it works in.
  TempDir dir;
  LocalServer server{controlRouter};
  std::string file;

  void SetUp() override {
    fake::setConfigDir(dir.path);
    fake::setPeerSameUser(true);
    fake::setProtectKey("user");
    fake::setProtectError("");
    file = sessionPath();  // creates the data folder
  }
  // The fake's key and error outlive the fixture object, so a test that stops early on a failed
  // ASSERT must not pass its settings on to the next one.
  void TearDown() override {
    fake::setProtectKey("user");
    fake::setProtectError("");
  }
  HttpResult call(const std::string& method, const std::string& body = "") {
    return localRequest(server.port, method, "/local/session", body);
  }
  // The marker tells a file that cannot be read from an empty one, which gives an empty string.
  std::string stored() {
    std::string s;
    return readFile(file, s) ? s : "<none>";
  }
  // Directory order is unspecified, so comparing this list directly works only while at most one
  // entry is expected.
  std::vector<std::string> folderEntries() {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir.path + "/Korvo"))
      names.push_back(e.path().filename().string());
    return names;
  }
};

// Gives the text of a GET answer: the encoded record plus a line feed. The stored text has no line
// feed.
std::string record(const std::string& t, const std::string& e, const std::string& p) {
  return encodeRecord({{"token", t}, {"email", e}, {"password", p}}) + "\n";
}

}  // namespace

TEST_F(Session, NoFileAnswersTheEmptyRecord) {
  HttpResult r = call("GET");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_EQ(r.body, emptyRecord);
  EXPECT_FALSE(fileExists(file));
}

TEST_F(Session, PostThenGetRoundTripsInFieldOrder) {
  const std::string body =
      R"({"token":"tok-1","email":"ivan@пример.рф","password":"p<a>&s\"w\\d"})";
  HttpResult post = call("POST", body);
  EXPECT_EQ(post.status, 200);
  EXPECT_EQ(post.body, "{\"ok\":true}\n");

  HttpResult get = call("GET");
  EXPECT_EQ(get.status, 200);
  EXPECT_EQ(get.body,
            "{\"token\":\"tok-1\",\"email\":\"ivan@пример.рф\","
            "\"password\":\"p\\u003ca\\u003e\\u0026s\\\"w\\\\d\"}\n");
  Json back = Json::parse(get.body);
  EXPECT_EQ(back["password"], "p<a>&s\"w\\d");
}

TEST_F(Session, FileHoldsTheProtectedBlobWithModeOwnerOnly) {
  ASSERT_EQ(call("POST", R"({"token":"t","email":"e@x","password":"hunter2"})").status, 200);
  std::string blob = stored();
  EXPECT_NE(blob, "<none>");
  EXPECT_EQ(blob.find("hunter2"), std::string::npos);
  EXPECT_EQ(blob.find("token"), std::string::npos);
  std::string plain, err;
  ASSERT_EQ(dpapiUnprotect(blob, plain), "");
  EXPECT_EQ(plain, R"({"token":"t","email":"e@x","password":"hunter2"})");  // no line feed
  struct stat st;
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The temporary file is renamed into place, none is left behind.
  EXPECT_EQ(folderEntries(), std::vector<std::string>{"session.bin"});
}

// Keys match in any case, the later of two equal keys wins, unknown keys are dropped, and a
// missing or null field becomes empty.
TEST_F(Session, LenientBodiesStoreTheCanonicalRecord) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"password":"p","email":"e","token":"t"})", record("t", "e", "p")},
      {R"({"TOKEN":"t","Email":"e","passWord":"p"})", record("t", "e", "p")},
      {R"({"token":"t","email":"e","password":"p","remember":true,"n":[1,2]})",
       record("t", "e", "p")},
      {R"({"email":"only@mail"})", record("", "only@mail", "")},
      {R"({"token":"old","Token":"new"})", record("new", "", "")},
      {R"({"token":null,"email":"e"})", record("", "e", "")},
      {" \n{\"token\":\"t\"}\n ", record("t", "", "")},
  };
  for (const auto& [body, want] : cases) {
    // A full record goes in first, so a field left over from it would show. The body with only an
    // email must end with an empty token, not with earlier.
    ASSERT_EQ(call("POST", "{\"token\":\"earlier\",\"email\":\"x\",\"password\":\"y\"}").status,
              200);
    HttpResult post = call("POST", body);
    EXPECT_EQ(post.status, 200) << body;
    EXPECT_EQ(call("GET").body, want) << body;
  }
}

// A field of the wrong type fails the whole body, even when the others are good. The last body is
// well-formed with string fields, so its size of over 70 KiB is what gets it refused, with the
// same 400 answer.
TEST_F(Session, UndecodableBodiesAnswerBadJsonAndLeaveTheRecord) {
  const std::string before = R"({"token":"keep","email":"k@x","password":"kp"})";
  ASSERT_EQ(call("POST", before).status, 200);
  std::string blob = stored();
  const std::string cases[] = {
      "",
      "not json",
      "{\"token\":",
      R"({"token":5,"email":"e"})",
      R"({"email":"e","password":false})",
      R"({"token":{"a":"b"}})",
      R"(["token","t"])",
      R"("just a string")",
      "{\"token\":\"t\",\"email\":\"e\",\"password\":\"" + std::string(70 * 1024, 'a') + "\"}",
  };
  for (const auto& body : cases) {
    HttpResult r = call("POST", body);
    EXPECT_EQ(r.status, 400) << body.substr(0, 40);
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_EQ(r.body, "{\"error\":\"bad json\"}\n");
    EXPECT_EQ(stored(), blob);
  }
  EXPECT_EQ(call("GET").body, record("keep", "k@x", "kp"));
}

TEST_F(Session, UnreadableFilesAnswerTheEmptyRecordAndStayUntouched) {
  ASSERT_EQ(call("POST", R"({"token":"t","email":"e","password":"p"})").status, 200);
  std::string good = stored();
  // The key is switched only while this record is stored, which yields a blob that the usual key
  // cannot open.
  fake::setProtectKey("another user");
  ASSERT_EQ(call("POST", R"({"token":"t2","email":"e2","password":"p2"})").status, 200);
  std::string foreign = stored();
  fake::setProtectKey("user");

  const std::pair<const char*, std::string> cases[] = {
      {"another user's blob", foreign},
      {"cut short", good.substr(0, good.size() / 2)},
      {"cut to the header", good.substr(0, 5)},
      {"empty", ""},
      {"plain JSON text", R"({"token":"t","email":"e","password":"p"})"},
  };
  for (const auto& [name, content] : cases) {
    // Written straight to the file, past the handler, so GET meets exactly these bytes. It must
    // neither repair nor delete them.
    ASSERT_EQ(writeFile(file, content, 0600), "");
    HttpResult r = call("GET");
    EXPECT_EQ(r.status, 200) << name;
    EXPECT_EQ(r.body, emptyRecord) << name;
    EXPECT_EQ(stored(), content) << name;
  }

  std::filesystem::remove(file);
  // A folder at the file's path makes reading itself fail, before there is any blob to open. The
  // file is removed first because a folder cannot be created over it.
  std::filesystem::create_directory(file);
  HttpResult r = call("GET");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, emptyRecord);
  EXPECT_TRUE(std::filesystem::is_directory(file));
}

// These blobs are made with the current key, so unprotecting works and it is the decoding of the
// text that has to fall back to the empty record.
TEST_F(Session, ProtectedTextThatIsNotARecordAnswersTheEmptyRecord) {
  for (const char* text : {"[1,2]", R"({"token":7})", "garbage", ""}) {
    std::string blob;
    ASSERT_EQ(dpapiProtect(text, blob), "");
    ASSERT_EQ(writeFile(file, blob, 0600), "");
    EXPECT_EQ(call("GET").body, emptyRecord) << text;
  }
}

TEST_F(Session, DeleteRemovesTheFileAndNeverFails) {
  // With no file present, DELETE still answers ok, so a client may repeat it.
  HttpResult none = call("DELETE");
  EXPECT_EQ(none.status, 200);
  EXPECT_EQ(none.body, "{\"ok\":true}\n");
  EXPECT_EQ(call("GET").body, emptyRecord);

  ASSERT_EQ(call("POST", R"({"token":"t"})").status, 200);
  ASSERT_TRUE(fileExists(file));
  EXPECT_EQ(call("DELETE").body, "{\"ok\":true}\n");
  EXPECT_FALSE(fileExists(file));
  EXPECT_EQ(call("GET").body, emptyRecord);
}

TEST_F(Session, OtherMethodsAreRefused) {
  ASSERT_EQ(call("POST", R"({"token":"t"})").status, 200);
  std::string blob = stored();
  // Method names are case-sensitive, so get is refused although GET is served. A HEAD answer
  // carries no body, hence the exception below.
  for (const char* method : {"PUT", "PATCH", "get", "post", "delete", "HEAD"}) {
    HttpResult r = call(method, R"({"token":"other"})");
    EXPECT_EQ(r.status, 405) << method;
    if (std::string(method) != "HEAD") {
      EXPECT_EQ(r.body, "method\n") << method;
    }
  }
  EXPECT_EQ(stored(), blob);
}

TEST_F(Session, StoringFailureAnswers500WithTheStepsText) {
  ASSERT_EQ(call("POST", R"({"token":"keep"})").status, 200);
  // Protection fails before the new record replaces the old one, so the answer carries this text
  // unchanged and the earlier token is still there afterwards.
  fake::setProtectError("Key not valid for use in specified state.");
  HttpResult r = call("POST", R"({"token":"new"})");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "{\"error\":\"Key not valid for use in specified state.\"}\n");
  fake::setProtectError("");
  EXPECT_EQ(call("GET").body, record("keep", "", ""));
}

TEST_F(Session, WriteFailureReportsTheFileStep) {
  ASSERT_EQ(call("POST", R"({"token":"keep"})").status, 200);
  // A folder in the way of the rename makes the last step fail.
  std::filesystem::remove(file);
  std::filesystem::create_directories(file + "/inside");
  HttpResult r = call("POST", R"({"token":"new"})");
  EXPECT_EQ(r.status, 500);
  Json err = Json::parse(r.body);
  // Only the start is compared, because the rest of the message comes from the system.
  EXPECT_TRUE(err["error"].get<std::string>().starts_with("rename " + file + ": ")) << r.body;
  std::filesystem::remove_all(file);
  // With the blocking folder removed nothing may remain, which shows that the temporary file is
  // cleaned up after a failed rename.
  EXPECT_EQ(folderEntries(), std::vector<std::string>{});
}

// Run in a child whose file size limit makes every write fail part way, as a
// full disk would: the earlier record must stay whole.
TEST_F(Session, FailedWriteKeepsTheEarlierRecord) {
  ASSERT_EQ(call("POST", R"({"token":"earlier","email":"e","password":"p"})").status, 200);
  std::string blob = stored();
  // Only the calling thread exists in the child, so the server's threads are not there to answer.
  // That is why the child calls saveSession directly. The size limit set there does not touch the
  // parent.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    // The limit is 16 bytes. Going past it raises SIGXFSZ, which would kill the child by default;
    // with the signal ignored, the write returns an error that saveSession can report.
    rlimit lim{16, 16};
    ::setrlimit(RLIMIT_FSIZE, &lim);
    std::string err = saveSession("later", "e", std::string(4096, 'p'));
    // The exit code carries the result, since a failed check in the child would not count in the
    // parent. _exit also skips destructors and exit handlers, so the child does not tear down the
    // fixture's folder while the parent still uses it.
    _exit(err.starts_with("write ") ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // A child killed by a signal has no exit code to read, so this is checked first.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "saveSession did not report the failed write";
  EXPECT_EQ(stored(), blob);
  EXPECT_EQ(call("GET").body, record("earlier", "e", "p"));
  EXPECT_EQ(folderEntries(), std::vector<std::string>{"session.bin"});
}

// Either writer may win, but the fields of the two records must never mix.
TEST_F(Session, ConcurrentPostsLeaveExactlyOneRecord) {
  const std::string a = R"({"token":"aaaa","email":"a@a","password":"A"})";
  const std::string b = R"({"token":"bbbb","email":"b@b","password":"B"})";
  for (int round = 0; round < 20; ++round) {
    std::thread first([&] { EXPECT_EQ(call("POST", a).status, 200); });
    std::thread second([&] { EXPECT_EQ(call("POST", b).status, 200); });
    std::thread reader([&] {
      std::string body = call("GET").body;
      // Each round starts without a file, so a read that comes before both writes sees the empty
      // record. After the joins below, that answer is no longer accepted.
      EXPECT_TRUE(body == emptyRecord || body == record("aaaa", "a@a", "A") ||
                  body == record("bbbb", "b@b", "B"))
          << body;
    });
    first.join();
    second.join();
    reader.join();
    std::string body = call("GET").body;
    EXPECT_TRUE(body == record("aaaa", "a@a", "A") || body == record("bbbb", "b@b", "B")) << body;
    EXPECT_EQ(folderEntries(), std::vector<std::string>{"session.bin"});
    // Removes the record so that the next round's reader starts from no file again.
    call("DELETE");
  }
}

TEST_F(Session, NothingOfTheSessionReachesTheConsoleOrTheCallLog) {
  fake::clearCalls();
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  call("POST", R"({"token":"secret-token","email":"secret@mail","password":"secret-pass"})");
  call("GET");
  // The numeric token makes this body fail to decode, which covers the error path: it must not
  // print the password it was given.
  call("POST", R"({"token":5,"password":"secret-pass"})");
  // Capturing ends before the checks, so their own failure messages reach the console.
  std::string out = ::testing::internal::GetCapturedStdout();
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(out, "");
  EXPECT_EQ(err, "");
  // Each of the three values contains the word secret, so one search covers them all.
  for (const auto& c : fake::calls()) EXPECT_EQ(c.find("secret"), std::string::npos) << c;
}

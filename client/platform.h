// The operating-system seam. Everything the client needs from the OS goes
// through these free functions; linux/ and windows/ each define them once, and
// the tests link a fake (tests/fake/) that records calls and plays back answers.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "guard.h"

namespace platform {

// ---- identity and folders -------------------------------------------------

// True when the process runs with administrator rights (elevated token on
// Windows, effective uid 0 on Linux). Queried afresh on every call.
bool isElevated();

// The per-user configuration folder that the data folder lives in (AppData or
// XDG_CONFIG_HOME and their fallbacks); empty when none can be found.
std::string userConfigDir();

// True when the kernel's entry for exactly this TCP connection (the peer's
// address and port on its side, our address and port on the other) belongs to
// the same OS user as this process. A connection that cannot be found is not.
bool peerIsSameUser(const std::string& localAddress, uint16_t localPort,
                    const std::string& peerAddress, uint16_t peerPort);

// n bytes from the system's secure random source; empty when it fails.
std::string randomBytes(size_t n);

// ---- the per-user Internet settings key -------------------------------------

enum class ValueType { None, Dword, Qword, String, ExpandString, Other };

struct Value {
  ValueType type = ValueType::None;
  uint64_t number = 0;  // Dword, Qword
  std::string text;     // String, ExpandString (unexpanded)
};

// Runs work, which uses the key from its open to its close, where the
// platform keeps its settings (on Linux the settings thread, in one
// hand-over), and returns when it is done.
void withProxyKey(const std::function<void()>& work);
// Opens the key without creating it; returns an error text, empty on success.
std::string proxyKeyOpen();
// Reads a value; type None when absent or unreadable.
Value proxyKeyRead(const std::string& name);
std::string proxyKeyWriteDword(const std::string& name, uint32_t value);
std::string proxyKeyWriteString(const std::string& name, const std::string& value);
std::string proxyKeyDelete(const std::string& name);
void proxyKeyClose();
// Tells running programs that the Internet settings changed (option 39 is
// "settings changed", 37 is "refresh"); the result is not reported.
void notifyInternetSettings(int option);

// A value exactly as the key stores it, for putting it back unchanged: its
// presence, its type code (the registry's: 1 text, 2 expandable text,
// 3 binary, 4 DWORD, 11 QWORD) and its bytes in the key's own layout (a DWORD
// is 4 bytes, least significant first). name may name a value of a subkey
// ("Connections\\DefaultConnectionSettings"); a value the platform does not
// keep reads as absent.
struct StoredValue {
  bool present = false;
  uint32_t type = 0;
  std::string bytes;
};
StoredValue proxyKeyReadStored(const std::string& name);
// Writes the value back as it was read, or deletes it when it was absent
// (an absent value that stays absent is no error).
std::string proxyKeyWriteStored(const std::string& name, const StoredValue& value);
// Points the current user's LAN connection at server, bypass list as given,
// with no automatic configuration script or detection taking precedence.
std::string setConnectionProxy(const std::string& server, const std::string& bypass);
// While on, the next log-on of this user runs this executable with the
// internal argument that puts the saved proxy values back; off removes that.
std::string setProxyRestoreAtLogon(bool on);
// True when a policy of the machine puts one proxy setting in force for every
// user (Windows: HKLM's Policies\Microsoft\Windows\CurrentVersion\Internet
// Settings, DWORD ProxySettingsPerUser = 0), so that programs do not read the
// user's key; false where there is no such policy.
bool proxyPerMachinePolicy();

// ---- child programs ---------------------------------------------------------

struct RunResult {
  std::string error;  // empty when the program started and exited with status 0
  int exitCode = -1;
  std::string output;  // standard output, when captured
};

// Runs a program found on the search path, window hidden, no shell, and waits
// for it without a time limit. Standard output is captured when asked,
// otherwise discarded; standard error is always discarded.
RunResult runHidden(const std::vector<std::string>& argv, bool captureOutput);

// A started child that is not waited for (the proxy core).
struct Process {
  long long id = 0;
  bool byHelper = false;  // run by the administrator's helper (Linux), not by this process
};

// Starts argv[0] with the remaining arguments, working folder dir, window
// hidden, no standard input, standard output and error into logPath (created
// or emptied as openOutputFile does, never through a link; the null device
// when logPath is empty or cannot be opened so), and no other handle of the
// client. The
// child dies with the client. With wantSha256 (lower-case hex) the program is
// opened once and checked against that digest, and what runs is those very
// bytes (on Linux a sealed copy in memory), so a file rewritten or swapped in
// meanwhile never runs. Returns the process, or nullopt
// and sets err to the platform's text.
// env holds "NAME=value" entries the child gets on top of this process's
// environment.
std::optional<Process> startProcess(const std::vector<std::string>& argv, const std::string& dir,
                                    const std::string& logPath, std::string& err,
                                    const std::string& wantSha256 = "",
                                    const std::vector<std::string>& env = {});
// Forced termination at once; the result is ignored and nothing waits.
void killProcess(const Process& p);

// How a started child ended.
struct ProcessExit {
  std::string how;     // "код 1", "сигнал 9 (SIGKILL)"
  std::string output;  // the last whole lines of its output file, at most 2 KB
};
using ExitWatcher = std::function<void(const Process&, const ProcessExit&)>;
// Installs the one function told of every end of a child that startProcess
// started, whoever ended it, within a second of it and before its id can
// pass to another process; it runs on a thread of its own and must not wait
// for other children.
void watchProcessExits(ExitWatcher watcher);
// True while a child this process started has not ended.
bool processRunning(const Process& p);
// True when a process other than p listens where a connection to
// 127.0.0.1:port would go (Linux: a listening socket on that port, IPv4 or
// IPv6, loopback or any address, whose inode is none of p's descriptors;
// Windows: such a listener's owning process). A core run by the helper is the
// helper's to check: false for it.
bool portTakenByOther(const Process& p, uint16_t port);
// Forced end of every process that runs the file corePath (the data folder's
// core), whoever runs it, together with its children; waits until those it
// ended are gone (their ports free), at most 400 ms (Windows: 2 s), and not at all when it
// ended none. On Linux the file is the one at corePath itself, compared
// by device and inode: a link, a folder or anything but a regular file there
// ends nothing, and with wantSha256 neither does a file without those bytes.
void killCoreProcesses(const std::string& corePath, const std::string& wantSha256 = "");

// ---- routing ------------------------------------------------------------------

// Runs the default-route probe and returns its one output line
// ("alias|gateway#flag"); error set when the probe could not run or failed.
RunResult runRouteProbe();
// Removes any host route to node; failures are ignored.
void deleteHostRoute(const std::string& node);
// Adds a host route to node through gateway with metric 1; failures are ignored.
void addHostRoute(const std::string& node, const std::string& gateway);
// True when the kernel holds a host route to node through gateway; true as
// well where the platform cannot tell.
bool hostRoutePresent(const std::string& node, const std::string& gateway);

// ---- the system's events ----------------------------------------------------

// What the client hears of the system. Each may be empty. They run on threads
// of the platform's own and must return soon, except shutdownAhead.
struct SystemWatch {
  // A route or a link changed: the default route may have a new gateway or
  // device, or the node's host route may have gone with its link.
  std::function<void()> routeChanged;
  // The machine has woken from sleep.
  std::function<void()> resumed;
  // The machine is about to shut down; a held shutdown waits until this
  // returns and is released then.
  std::function<void()> shutdownAhead;
};
// Starts telling watch of the system's events; once per process. What the
// system cannot tell (no system bus) is skipped quietly.
void watchSystem(SystemWatch watch);
// true: asks the system to let the shutdown wait for the clean-up (Linux:
// a logind "delay" inhibitor, taken in the background); false: lets it go.
// Never waits for the system; nothing happens where it cannot be had.
void holdShutdown(bool hold);

// ---- elevation --------------------------------------------------------------

// Windows gets administrator rights by restarting the client elevated; Linux
// keeps the window the user's and starts a root helper beside it.
#ifdef _WIN32
inline constexpr bool elevationRestarts = true;
#else
inline constexpr bool elevationRestarts = false;
#endif

// True when the administrator's work can be done: this process is elevated,
// or its helper runs.
bool hasAdmin();

// Starts the helper (Linux: through pkexec) and waits until it answers, for
// as long as the prompt stays open; "" once it runs, else why not. Nothing
// changes when it fails.
std::string startAdminHelper();

// A core started by the helper: open files of the core program, its data
// files and its log, passed as they are, with the service's configuration
// as it came, which the helper rewrites itself.
struct AdminCoreStart {
  std::string core, geoip, geosite, logPath;
  std::string config;
  std::string mode;
  bool tun = false;
};
// Returns once the core listens on its SOCKS port; nullopt with err set when
// it could not start, ended meanwhile (err has the last lines of its log) or
// there is no helper (err starts with noAdminPrefix).
std::optional<Process> startAdminCore(const AdminCoreStart& start, std::string& err);
inline constexpr const char* noAdminPrefix = "нет прав администратора: ";

// Ends every core the helper started that still runs, as killCoreProcesses does.
void endAdminStrays();

// ---- the leak guard -----------------------------------------------------------

// Raises the leak guard of the TUN modes (guard.h), which lasts at most as
// long as this process: on Linux an nftables table of the client's own, held
// by this process when it runs as root, else by its helper (no helper: the
// text starts with noAdminPrefix); on Windows filters of a dynamic session
// of the Filtering Platform. Raising it while it is up replaces it. Returns "" or
// why not; a failed raise leaves the guard as it was. On Windows the TUN
// adapter is let through by its LUID, which exists only once the core has
// made the adapter: a guard raised before that blocks the tunnel too until
// it is raised again.
std::string raiseGuard(const GuardSetup& setup);
// Takes the guard down; nothing when none is up.
void lowerGuard();

// ---- the TUN path ---------------------------------------------------------------

// "" once the TUN device named is up and the kernel sends address through
// it (Windows: the adapter of that name exists and is the best route to
// address); else what is missing.
std::string tunRoutes(const std::string& device, const std::string& address);
// Asks the system's resolver, the way programs ask it, for the IPv4 address
// of name, within about limit; "" when it answered, else why not.
std::string askSystemResolver(const std::string& name, std::chrono::milliseconds limit);

// Starts a second copy of this executable with administrator rights and
// returns at once; the error text is empty when the copy was started. The
// copy uses dataFolder, this process's data folder, as its own.
std::string startElevatedCopy(const std::string& dataFolder);

// In an elevated copy started with the internal user argument: "" when
// userId (the asking user's id as the platform writes it) is the user this
// process runs as; otherwise the refusal, already shown to the user.
std::string checkElevatingUser(const std::string& userId);

// The folder where an elevated copy keeps what its core and its window read,
// which only administrators can change (Linux: /run/korvo/<uid of the user
// who asked>, root's, 0700; Windows: %ProgramData%\Korvo\<user SID>, its
// access list granting only SYSTEM and Administrators). Created when missing,
// without following a link at any step; an entry in its place that is not
// such a folder is refused. Returns the folder, or "" with err set.
std::string adminFolder(std::string& err);

// Writes each (name, bytes) pair into adminFolder() as a whole file that only
// administrators can change, replacing what was there. Returns the folder, or
// "" with err set.
std::string writeAdminFiles(const std::vector<std::pair<std::string, std::string>>& files,
                            std::string& err);

// In an elevated start, before anything else: "" when this executable is an
// installed copy, which only administrators can change (Linux: always, as
// pkexec starts the installed path); otherwise the refusal, already shown to
// the user.
std::string checkInstalledCopy();

// The installer's step, run elevated: makes the base of adminFolder() (Windows:
// %ProgramData%\Korvo, owned by Administrators, its list granting only SYSTEM
// and Administrators). "" when it stands, else why not.
std::string prepareAdminBase();

// In an elevated start, before any thread: "" when the data folder may be
// used, else why not (a link, anything but a folder, or a folder of another
// user than the one the process works for; a missing folder may be used).
std::string prepareElevatedStart(const std::string& dataFolder);

// Hands a file or folder that this process created in the user's data folder
// to the user who asked for the elevated copy, so that the files stay theirs;
// nothing happens when the process runs as that user already. handle is the
// open file or folder (its descriptor on Linux), and that is what changes
// owner, whatever happens to the name path meanwhile.
void giveToUser(const std::string& path, long long handle = -1);

// ---- protected storage ---------------------------------------------------

// Protects bytes for the current user (DPAPI on Windows, AES-256-GCM under a
// per-user key on Linux). Returns false and sets err on failure.
bool protectData(const std::string& plain, std::string& blob, std::string& err);
bool unprotectData(const std::string& blob, std::string& plain, std::string& err);

// ---- the process's end -----------------------------------------------------

// At start, before any window: a console that only this process is attached
// to (a start from Explorer or a shortcut) is let go, so that no console
// window stands beside the client; a console shared with a terminal stays.
void releaseOwnConsole();
// Registers the clean-up that must run before the process is ended from
// outside: its console closed or interrupted, the user's session ending.
// The platform runs it on a thread of its own and waits for it (the session
// end at most 5 s); the function must tolerate running more than once.
void onForcedExit(std::function<void()> cleanup);

// ---- the window ---------------------------------------------------------------

struct WebViewOptions {
  std::string title;
  int width = 0;
  int height = 0;
  bool centre = true;
  bool debug = false;
  bool autoFocus = true;
  std::string dataDir;
  // Runs when the display goes away under the window (Linux: its X server
  // ended, its Wayland compositor gone), on the thread that sees it, before
  // the process ends with status 1; it must not touch the window.
  std::function<void()> displayLost;
};

enum class SizeHint { None, Min, Max, Fixed };

struct WebView;

// Creates a shown top-level window with an embedded web view; nullptr when
// the display or the web view cannot be had.
WebView* webviewCreate(const WebViewOptions& options);
void webviewSetSize(WebView* w, int width, int height, SizeHint hint);
void webviewNavigate(WebView* w, const std::string& url);
// Pumps the window's events until the user closes it or the process is asked
// to stop (a terminal interrupt, a termination request); false when it ended
// because the web view itself could not be kept running.
bool webviewRun(WebView* w);
void webviewDestroy(WebView* w);
// Brings the window to the front; from any thread, while webviewRun runs.
void webviewPresent(WebView* w);

// The one client of this user and data folder: true once this process holds
// the claim, which it keeps until it ends; false while another process holds
// it (which may then bring its own window to the front). An elevated Windows
// copy waits up to 5 s for the copy before it to let go.
bool claimInstance(const std::string& dataDir);

}  // namespace platform

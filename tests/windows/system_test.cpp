// Identity and folders: the data folder's parent and the loopback peer check.
#include <gtest/gtest.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include "platform.h"
#include "wide_windows.h"

TEST(UserConfigDir, IsTheRoamingAppDataFolder) {
  std::string dir = platform::userConfigDir();
  EXPECT_NE(dir, "");
  EXPECT_EQ(platform::widen(dir), platform::environmentValue(L"APPDATA"));
}

namespace {

struct Winsock {
  Winsock() {
    WSADATA d;
    WSAStartup(MAKEWORD(2, 2), &d);
  }
  ~Winsock() { WSACleanup(); }
};

uint16_t localPort(SOCKET s) {
  sockaddr_in a{};
  int len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

bool runningUnderWine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll && GetProcAddress(ntdll, "wine_get_version");
}

}  // namespace

// Our own connection is ours; ports that name no connection are nobody's.
TEST(PeerIsSameUser, OwnLoopbackConnection) {
  Winsock ws;
  SOCKET listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(listener, 1), 0);
  a.sin_port = htons(localPort(listener));
  SOCKET client = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  SOCKET server = accept(listener, nullptr, nullptr);
  ASSERT_NE(server, INVALID_SOCKET);

  uint16_t listenPort = localPort(listener), peerPort = localPort(client);
  // Wine lists the host's sockets without their owning processes, so the
  // positive answer can only be seen on Windows.
  if (!runningUnderWine()) {
    EXPECT_TRUE(platform::peerIsSameUser("127.0.0.1", listenPort, "127.0.0.1", peerPort));
  }
  struct Case {
    const char* local;
    uint16_t localPort;
    const char* peer;
    uint16_t peerPort;
  } strangers[] = {
      {"127.0.0.1", listenPort, "127.0.0.1", static_cast<uint16_t>(peerPort + 1)},
      {"127.0.0.1", static_cast<uint16_t>(listenPort + 1), "127.0.0.1", peerPort},
      {"127.0.0.1", listenPort, "127.0.0.2", peerPort},
      {"127.0.0.1", peerPort, "127.0.0.1", listenPort},  // the two ends swapped
      {"::1", listenPort, "::1", peerPort},
      {"not an address", listenPort, "127.0.0.1", peerPort},
  };
  for (const auto& c : strangers) {
    EXPECT_FALSE(platform::peerIsSameUser(c.local, c.localPort, c.peer, c.peerPort))
        << c.local << ":" << c.localPort << " <- " << c.peer << ":" << c.peerPort;
  }

  closesocket(server);
  closesocket(client);
  closesocket(listener);
}

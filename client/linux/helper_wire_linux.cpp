/*
 * Frames messages on a stream socket, where one send may arrive in several reads. Sending puts the
 * length before the body and loops until all bytes are written; receiving reads exactly four
 * bytes, checks the length they give, then reads exactly that many more. Descriptors from both
 * reads gather in one list. No lock is taken here, so callers that share a socket must keep one
 * message's writes from mixing with another's.
 */
#include "helper_wire_linux.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace platform {

namespace {

using ControlBuffer = char[CMSG_SPACE(sizeof(int) * maxMessageDescriptors)];

// The highest byte goes first: a body of 300 bytes gets the prefix 0, 0, 1, 44.
std::string lengthPrefix(size_t n) {
  return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
          static_cast<char>(n)};
}

// Writes data with the descriptors attached to its first bytes.
std::string sendAll(int sock, const std::string& data, const std::vector<int>& fds) {
  size_t done = 0;
  while (done < data.size()) {
    iovec io{const_cast<char*>(data.data() + done), data.size() - done};
    msghdr msg{};
    msg.msg_iov = &io;
    msg.msg_iovlen = 1;
    ControlBuffer control{};
    // Only the first successful write carries the descriptors. After a partial write done is above
    // 0, so the rest goes without them and the receiver doesn't get duplicates.
    if (done == 0 && !fds.empty()) {
      msg.msg_control = control;
      msg.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
      cmsghdr* c = CMSG_FIRSTHDR(&msg);
      c->cmsg_level = SOL_SOCKET;
      c->cmsg_type = SCM_RIGHTS;
      c->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
      std::memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * fds.size());
    }
    // With MSG_NOSIGNAL a closed peer comes back as an error text, not as a SIGPIPE.
    ssize_t n = ::sendmsg(sock, &msg, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::strerror(errno);
    done += static_cast<size_t>(n);
  }
  return {};
}

// Takes the descriptors a read brought; false when they were cut short.
bool takeDescriptors(msghdr& msg, std::vector<int>& fds) {
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    size_t n = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (size_t i = 0; i < n; ++i) {
      int fd;
      std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
      fds.push_back(fd);
    }
  }
  // Checked only after the list is filled, so the caller can close even the descriptors of a
  // message that is turned down.
  return (msg.msg_flags & MSG_CTRUNC) == 0 && fds.size() <= maxMessageDescriptors;
}

// Fills buf exactly; the count read before an end or a failure otherwise.
size_t readFull(int sock, char* buf, size_t size, std::vector<int>& fds, bool& fdsCut) {
  size_t got = 0;
  while (got < size) {
    iovec io{buf + got, size - got};
    msghdr msg{};
    msg.msg_iov = &io;
    msg.msg_iovlen = 1;
    ControlBuffer control{};
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n = ::recvmsg(sock, &msg, MSG_CMSG_CLOEXEC);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return got;
    if (!takeDescriptors(msg, fds)) fdsCut = true;
    got += static_cast<size_t>(n);
  }
  return got;
}

}  // namespace

std::string sendMessage(int sock, const std::string& body, const std::vector<int>& fds) {
  if (fds.size() > maxMessageDescriptors) return "too many descriptors";
  return sendAll(sock, lengthPrefix(body.size()) + body, fds);
}

Received receiveMessage(int sock, size_t limit, std::string& body, std::vector<int>& fds) {
  fds.clear();
  body.clear();
  unsigned char head[4];
  bool fdsCut = false;
  size_t got = readFull(sock, reinterpret_cast<char*>(head), sizeof head, fds, fdsCut);
  if (got == 0 && fds.empty()) return Received::Closed;
  size_t size =
      (size_t{head[0]} << 24) | (size_t{head[1]} << 16) | (size_t{head[2]} << 8) | head[3];
  // The length is held to limit before the resize, so a false prefix can't force a huge
  // allocation.
  if (got < sizeof head || fdsCut || size > limit) return Received::Broken;
  body.resize(size);
  if (readFull(sock, body.data(), size, fds, fdsCut) < size || fdsCut) return Received::Broken;
  return Received::Message;
}

void closeAll(std::vector<int>& fds) {
  for (int fd : fds) ::close(fd);
  fds.clear();
}

}  // namespace platform

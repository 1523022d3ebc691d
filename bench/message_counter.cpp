#include "bench/message_counter.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "bench/thread_usage.h"

namespace halvex_bench {
namespace {

sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// The client's side of one connection: its HTTP upgrade, then frames.
struct ClientStream {
  bool inUpgrade = true;
  uint32_t lastFour = 0;  // of the upgrade, to find its blank line
  uint8_t header[14] = {};
  size_t have = 0;
  size_t need = 2;
  uint64_t payloadLeft = 0;
  int messageOpcode = 0;  // of the message a continuation frame belongs to
  uint64_t messageBytes = 0;
};

struct Link {
  int client;
  int service;
  ClientStream stream;
};

bool writeAll(int fd, const char* data, size_t n) {
  while (n > 0) {
    const ssize_t w = send(fd, data, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    data += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

void noDelay(int fd) {
  const int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

}  // namespace

bool MessageCounter::start(int port, std::string& error) {
  stop();
  servicePort = port;
  listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = loopback(0);
  socklen_t size = sizeof a;
  if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      listen(listener, 16) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&a), &size) != 0 ||
      pipe2(wake, O_CLOEXEC) != 0) {
    error = std::string("cannot listen on 127.0.0.1: ") + std::strerror(errno);
    stop();
    return false;
  }
  listeningPort = ntohs(a.sin_port);
  thread = std::thread([this] { run(); });
  return true;
}

void MessageCounter::stop() {
  if (thread.joinable()) {
    const char c = 0;
    if (write(wake[1], &c, 1) < 0) {
      // The thread then ends when the process does.
    }
    thread.join();
  }
  for (int* fd : {&listener, &wake[0], &wake[1]}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
}

void MessageCounter::run() {
  nameThisThread("bench-relay");
  std::vector<Link> links;
  std::vector<char> buffer(64 << 10);
  // Counts the client's frames in `data` as they go by.
  auto parse = [this](ClientStream& s, const uint8_t* data, size_t n) {
    for (size_t i = 0; i < n;) {
      if (s.inUpgrade) {
        s.lastFour = (s.lastFour << 8) | data[i++];
        if (s.lastFour == 0x0d0a0d0a) s.inUpgrade = false;
        continue;
      }
      if (s.payloadLeft > 0) {
        const size_t take = static_cast<size_t>(std::min<uint64_t>(s.payloadLeft, n - i));
        s.payloadLeft -= take;
        i += take;
        continue;
      }
      s.header[s.have++] = data[i++];
      if (s.have == 2) {
        const int length7 = s.header[1] & 0x7f;
        s.need = 2 + (length7 == 126 ? 2 : length7 == 127 ? 8 : 0) + ((s.header[1] & 0x80) ? 4 : 0);
      }
      if (s.have < 2 || s.have < s.need) continue;
      uint64_t length = s.header[1] & 0x7f;
      if (length == 126) length = (uint64_t{s.header[2]} << 8) | s.header[3];
      if (length == 127) {
        length = 0;
        for (int b = 2; b < 10; ++b) length = (length << 8) | s.header[b];
      }
      const int opcode = s.header[0] & 0x0f;
      const bool fin = (s.header[0] & 0x80) != 0;
      if (opcode == 1 || opcode == 2) {
        s.messageOpcode = opcode;
        s.messageBytes = 0;
      }
      if (opcode < 8) s.messageBytes += length;
      if (fin && opcode < 8) {
        if (s.messageOpcode == 2) {
          binary.fetch_add(1);
          bytes.fetch_add(static_cast<int64_t>(s.messageBytes));
        } else if (s.messageOpcode == 1) {
          text.fetch_add(1);
        }
      }
      s.payloadLeft = length;
      s.have = 0;
      s.need = 2;
    }
  };
  for (;;) {
    std::vector<pollfd> fds{{wake[0], POLLIN, 0}, {listener, POLLIN, 0}};
    for (const Link& l : links) {
      fds.push_back({l.client, POLLIN, 0});
      fds.push_back({l.service, POLLIN, 0});
    }
    if (poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents != 0) break;
    std::vector<bool> closed(links.size(), false);
    for (size_t i = 0; i < links.size(); ++i) {
      for (int side = 0; side < 2 && !closed[i]; ++side) {
        if (fds[2 + 2 * i + static_cast<size_t>(side)].revents == 0) continue;
        Link& l = links[i];
        const int from = side == 0 ? l.client : l.service;
        const int to = side == 0 ? l.service : l.client;
        const ssize_t n = recv(from, buffer.data(), buffer.size(), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || !writeAll(to, buffer.data(), static_cast<size_t>(n))) {
          closed[i] = true;
          break;
        }
        if (side == 0) parse(l.stream, reinterpret_cast<const uint8_t*>(buffer.data()), static_cast<size_t>(n));
      }
    }
    for (size_t i = links.size(); i-- > 0;) {
      if (!closed[i]) continue;
      close(links[i].client);
      close(links[i].service);
      links.erase(links.begin() + static_cast<std::ptrdiff_t>(i));
    }
    if (fds[1].revents != 0) {
      const int client = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      const int service = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      const sockaddr_in a = loopback(servicePort);
      if (service < 0 || connect(service, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
        close(client);
        if (service >= 0) close(service);
        continue;
      }
      noDelay(client);
      noDelay(service);
      links.push_back({client, service, {}});
    }
  }
  for (const Link& l : links) {
    close(l.client);
    close(l.service);
  }
}

}  // namespace halvex_bench

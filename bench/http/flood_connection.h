// A flood client's loopback connections: reads and writes give up after 0.2 s, so that a blocked
// one still sees the end of the run.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

// -1 when the service does not take it; counts each one opened. A receive buffer set before the
// connection is made holds the window it offers to that.
inline int connect_to(std::uint16_t port, std::atomic<unsigned long long>& opened, int receive_buffer = 0) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (receive_buffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  timeval timeout{0, 200000};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  ++opened;
  return fd;
}

// `count` connections until `end`, each on a thread of its own sending `flood` on one connection
// after the other: a connection the service ends, or the flood leaves, is closed and opened again.
template <class Flood>
void flood_connections(std::uint16_t port, std::chrono::steady_clock::time_point end, int count,
                       std::atomic<unsigned long long>& opened, const Flood& flood, int receive_buffer = 0) {
  std::vector<std::thread> connections;
  for (int c = 0; c < count; ++c) {
    connections.emplace_back([&] {
      while (std::chrono::steady_clock::now() < end) {
        int fd = connect_to(port, opened, receive_buffer);
        if (fd < 0) {
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
          continue;
        }
        flood(fd);
        ::close(fd);
      }
    });
  }
  for (auto& connection : connections) connection.join();
}

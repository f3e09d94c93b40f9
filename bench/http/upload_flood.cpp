// Uploads as a client that follows HTTP/2 sends them: CONNECTIONS connections, each with UPLOADS
// streams open at once, each a POST of FILE (a form) to PATH. A stream the service refuses
// (RST_STREAM REFUSED_STREAM: not processed, safe to send again) is sent again on its connection
// 100 ms later, as HTTP/2 allows and browsers do; any other end of a stream without an answer, and the end
// of a connection with uploads left, is a miss. Gives up after SECONDS.
//   upload_flood PORT CONNECTIONS UPLOADS PATH FILE SECONDS
// Prints "uploads N answered_2xx A refused_sent_again R received_bytes B"; exits 0 when every
// upload was answered 2xx.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <nghttp2/nghttp2.h>

#include "flood_connection.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kRetryAfter = std::chrono::milliseconds(100);

struct Run {
  std::string form;
  std::vector<std::pair<std::string, std::string>> head;
  unsigned long long answered = 0;
  unsigned long long refused = 0;
  unsigned long long received = 0;
};

struct Upload {
  std::size_t sent = 0;
  unsigned status = 0;
};

struct Connection {
  Run* run = nullptr;
  int fd = -1;
  nghttp2_session* session = nullptr;
  std::map<std::int32_t, Upload> open;
  std::vector<Clock::time_point> retries;  // when each refused upload goes again
  std::string out;
  bool ended = false;

  bool busy() const { return !ended && (!open.empty() || !retries.empty()); }
};

ssize_t read_form(nghttp2_session*, std::int32_t id, std::uint8_t* buffer, std::size_t length, std::uint32_t* flags,
                  nghttp2_data_source*, void* user_data) {
  auto& c = *static_cast<Connection*>(user_data);
  Upload& upload = c.open[id];
  std::size_t n = std::min(length, c.run->form.size() - upload.sent);
  std::memcpy(buffer, c.run->form.data() + upload.sent, n);
  upload.sent += n;
  if (upload.sent == c.run->form.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
  return static_cast<ssize_t>(n);
}

int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t name_length,
              const std::uint8_t* value, std::size_t value_length, std::uint8_t, void* user_data) {
  auto& c = *static_cast<Connection*>(user_data);
  if (std::string_view(reinterpret_cast<const char*>(name), name_length) != ":status") return 0;
  auto it = c.open.find(frame->hd.stream_id);
  if (it != c.open.end())
    it->second.status =
        static_cast<unsigned>(std::atoi(std::string(reinterpret_cast<const char*>(value), value_length).c_str()));
  return 0;
}

int on_close(nghttp2_session*, std::int32_t id, std::uint32_t error_code, void* user_data) {
  auto& c = *static_cast<Connection*>(user_data);
  auto it = c.open.find(id);
  if (it == c.open.end()) return 0;
  const unsigned status = it->second.status;
  c.open.erase(it);
  if (status == 0 && error_code == NGHTTP2_REFUSED_STREAM) {
    ++c.run->refused;
    c.retries.push_back(Clock::now() + kRetryAfter);
  } else if (error_code == NGHTTP2_NO_ERROR && status >= 200 && status < 300) {
    ++c.run->answered;
  } else {
    std::fprintf(stderr, "an upload ended with status %u, stream error %u\n", status, error_code);
  }
  return 0;
}

void submit_upload(Connection& c) {
  std::vector<nghttp2_nv> nva;
  for (auto& [name, value] : c.run->head)
    nva.push_back({reinterpret_cast<std::uint8_t*>(name.data()), reinterpret_cast<std::uint8_t*>(value.data()),
                   name.size(), value.size(), NGHTTP2_NV_FLAG_NONE});
  nghttp2_data_provider provider{};
  provider.read_callback = read_form;
  std::int32_t id = nghttp2_submit_request(c.session, nullptr, nva.data(), nva.size(), &provider, nullptr);
  if (id < 0) {
    c.ended = true;
    return;
  }
  c.open[id] = {};
}

bool open_connection(Connection& c, std::uint16_t port, int uploads, nghttp2_session_callbacks* callbacks) {
  static std::atomic<unsigned long long> opened{0};
  c.fd = connect_to(port, opened);
  if (c.fd < 0 || nghttp2_session_client_new(&c.session, callbacks, &c) != 0) return false;
  ::fcntl(c.fd, F_SETFL, ::fcntl(c.fd, F_GETFL) | O_NONBLOCK);
  const nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 100}};
  nghttp2_submit_settings(c.session, NGHTTP2_FLAG_NONE, settings, std::size(settings));
  for (int i = 0; i < uploads; ++i) submit_upload(c);
  return true;
}

void send_again_when_due(Connection& c) {
  const auto now = Clock::now();
  std::erase_if(c.retries, [&](Clock::time_point due) {
    if (due > now) return false;
    submit_upload(c);
    return true;
  });
}

void write_some(Connection& c) {
  while (c.out.size() < 256 * 1024) {
    const std::uint8_t* data = nullptr;
    auto n = nghttp2_session_mem_send(c.session, &data);
    if (n <= 0) break;
    c.out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
  }
  while (!c.out.empty()) {
    ssize_t n = ::send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
    if (n <= 0) {
      c.ended = true;
      return;
    }
    c.out.erase(0, static_cast<std::size_t>(n));
  }
}

void read_some(Connection& c) {
  char in[64 * 1024];
  ssize_t n = ::recv(c.fd, in, sizeof in, 0);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
  if (n <= 0 ||
      nghttp2_session_mem_recv(c.session, reinterpret_cast<std::uint8_t*>(in), static_cast<std::size_t>(n)) < 0) {
    c.ended = true;
    return;
  }
  c.run->received += static_cast<unsigned long long>(n);
}

void serve(std::vector<Connection>& connections, Clock::time_point end) {
  while (Clock::now() < end) {
    std::vector<pollfd> polled;
    std::vector<Connection*> of;
    for (auto& c : connections) {
      if (!c.busy()) continue;
      send_again_when_due(c);
      write_some(c);
      if (!c.busy()) continue;
      polled.push_back({c.fd, static_cast<short>(POLLIN | (c.out.empty() ? 0 : POLLOUT)), 0});
      of.push_back(&c);
    }
    if (polled.empty()) return;
    if (::poll(polled.data(), polled.size(), 10) < 0 && errno != EINTR) return;
    for (std::size_t i = 0; i < polled.size(); ++i)
      if (polled[i].revents & (POLLIN | POLLHUP | POLLERR)) read_some(*of[i]);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 7) {
    std::fprintf(stderr, "usage: upload_flood PORT CONNECTIONS UPLOADS PATH FILE SECONDS\n");
    return 2;
  }
  const auto port = static_cast<std::uint16_t>(std::atoi(argv[1]));
  const int count = std::atoi(argv[2]);
  const int uploads = std::atoi(argv[3]);
  std::ifstream file(argv[5], std::ios::binary);
  Run run{{std::istreambuf_iterator<char>(file), {}}, {}};
  run.head = {{":method", "POST"},
              {":scheme", "http"},
              {":authority", "127.0.0.1:" + std::string(argv[1])},
              {":path", argv[4]},
              {"content-type", "application/x-www-form-urlencoded"},
              {"content-length", std::to_string(run.form.size())}};
  const auto end = Clock::now() + std::chrono::seconds(std::atoi(argv[6]));

  nghttp2_session_callbacks* callbacks = nullptr;
  nghttp2_session_callbacks_new(&callbacks);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, on_header);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, on_close);
  std::vector<Connection> connections(static_cast<std::size_t>(count));
  for (auto& c : connections) {
    c.run = &run;
    if (!open_connection(c, port, uploads, callbacks)) c.ended = true;
  }
  serve(connections, end);
  for (auto& c : connections) {
    if (!c.open.empty() || !c.retries.empty())
      std::fprintf(stderr, "a connection %s with %zu uploads left\n", c.ended ? "ended" : "ran out of time",
                   c.open.size() + c.retries.size());
    if (c.session) nghttp2_session_del(c.session);
    if (c.fd >= 0) ::close(c.fd);
  }
  nghttp2_session_callbacks_del(callbacks);
  const unsigned long long all = static_cast<unsigned long long>(count) * static_cast<unsigned long long>(uploads);
  std::printf("uploads %llu answered_2xx %llu refused_sent_again %llu received_bytes %llu\n", all, run.answered,
              run.refused, run.received);
  return run.answered == all ? 0 : 1;
}

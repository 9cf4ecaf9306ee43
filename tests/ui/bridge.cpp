// Test-only bridge between headless Chromium and the real command layer.
//
// Builds a small lab: a private PulseAudio server with virtual devices and two network namespaces
// ("a" and "b", joined by a veth pair), each standing for one computer running quorvine. For each
// computer it runs the real `dispatch_command` on a thread inside that computer's namespace, so the
// engine's sockets, broadcasts and audio stay in the lab, and serves the window on 127.0.0.1 of the
// namespace the bridge itself runs in:
//   GET /<path>            the embedded page files (the real asset table)
//   POST /invoke/<command> body: the JSON arguments; answer {"ok": bool, "value": reply or rejection}
// Only the transport differs from the window's host. Inside each computer's namespace a tiny
// server on 127.0.0.1 hands out the update manifest file named by --manifest, and
// QUORVINE_UPDATE_URL points at it.
//
// Prints one JSON line describing the windows, then runs until standard input closes.
//
//   ui_bridge --manifest FILE

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <future>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "context/context.h"
#include "main/app_state.h"
#include "main/commands.h"
#include "main/records.h"
#include "support/lab.h"
#include "support/pulse_server.h"

using qv::shell::CommandAnswer;
using qv::shell::Json;

namespace {

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "ui_bridge: %s\n", what.c_str());
  std::fflush(stderr);
  _exit(1);
}

// A listening TCP socket on 127.0.0.1 of the calling thread's namespace; port 0 picks one.
int listen_loopback(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) die("socket failed");
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0)
    die("cannot listen on 127.0.0.1:" + std::to_string(port));
  return fd;
}

uint16_t port_of(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);
}

struct Request {
  std::string method;
  std::string path;
  std::string body;
};

// Reads one HTTP/1.1 request (head and Content-Length body); false on a broken connection.
bool read_request(int fd, Request& req) {
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string data;
  char buf[8192];
  size_t head_end = std::string::npos;
  while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0 || data.size() > 1 << 20) return false;
    data.append(buf, static_cast<size_t>(n));
  }
  std::istringstream head(data.substr(0, head_end));
  head >> req.method >> req.path;
  size_t length = 0;
  std::string line;
  while (std::getline(head, line)) {
    for (auto& c : line) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (line.rfind("content-length:", 0) == 0) length = std::strtoul(line.c_str() + 15, nullptr, 10);
  }
  req.body = data.substr(head_end + 4);
  while (req.body.size() < length) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    req.body.append(buf, static_cast<size_t>(n));
  }
  return true;
}

void send_all(int fd, const std::string& data) {
  size_t sent = 0;
  while (sent < data.size()) {
    ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<size_t>(n);
  }
}

void respond(int fd, int status, std::string_view type, std::string_view body) {
  std::string head = "HTTP/1.1 " + std::to_string(status) + (status == 200 ? " OK" : " Not Found") +
                     "\r\nContent-Type: " + std::string(type) + "\r\nContent-Length: " +
                     std::to_string(body.size()) + "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n";
  send_all(fd, head + std::string(body));
}

// Accepts connections for ever, each on its own thread (created by the accept thread, so in its
// namespace).
void serve(int listen_fd, std::function<void(int, const Request&)> handler) {
  std::thread([listen_fd, handler = std::move(handler)] {
    for (;;) {
      int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::thread([fd, &handler] {
        Request req;
        if (read_request(fd, req)) handler(fd, req);
        ::close(fd);
      }).detach();
    }
  }).detach();
}

// One computer: its application state, and the thread inside its namespace that runs every
// command one at a time, as the window's main thread does.
class Computer {
 public:
  explicit Computer(const qv::lab::Host& host) : state_(qv::shell::make_app_state()) {
    thread_ = qv::lab::spawn_in(host, [this] { loop(); });
  }
  // The command thread runs until the process ends.
  ~Computer() { thread_.detach(); }

  CommandAnswer call(const std::string& name, const Json& args) {
    auto promise = std::make_shared<std::promise<CommandAnswer>>();
    auto answer = promise->get_future();
    post([this, name, args, promise] {
      auto reply = [promise](CommandAnswer a) { promise->set_value(std::move(a)); };
      // Task commands run on their own thread, made here and so inside this namespace.
      auto run_task = [](std::function<void()> body) { std::thread(std::move(body)).detach(); };
      if (!qv::shell::dispatch_command(*state_, name, args, reply, run_task))
        reply({false, qv::shell::command_not_found_text(name)});
    });
    return answer.get();
  }

  // Stops both activities, as closing the window does.
  void shut_down() {
    std::promise<void> done;
    post([&] {
      qv::shell::on_run_event(*state_, qv::shell::RunEvent::Exit);
      done.set_value();
    });
    done.get_future().wait();
  }

 private:
  void post(std::function<void()> job) {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
    cv_.notify_one();
  }

  void loop() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return !jobs_.empty(); });
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }

  std::shared_ptr<qv::shell::AppState> state_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  std::thread thread_;
};

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void serve_window(int listen_fd, Computer& computer, const qv::shell::AssetTable& assets) {
  serve(listen_fd, [&computer, &assets](int fd, const Request& req) {
    if (req.method == "POST" && req.path.rfind("/invoke/", 0) == 0) {
      Json args = Json::parse(req.body, nullptr, false);
      if (args.is_discarded()) args = Json::object();
      CommandAnswer a = computer.call(req.path.substr(8), args);
      respond(fd, 200, "application/json", qv::shell::dump(Json{{"ok", a.ok}, {"value", a.value}}));
      return;
    }
    std::string path = req.path.substr(0, req.path.find('?'));
    if (path == "/") path = "/index.html";
    if (auto asset = assets.get(path)) respond(fd, 200, qv::shell::content_type_for(path), asset->text());
    else respond(fd, 404, "text/plain", "not found");
  });
}

}  // namespace

int main(int argc, char** argv) {
  std::string manifest;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::string(argv[i]) == "--manifest") manifest = argv[i + 1];
  if (manifest.empty()) die("usage: ui_bridge --manifest FILE");

  try {
    auto pulse = qv::test::PulseServer::start();
    if (!pulse) die(pulse.error().text());
    auto& p = **pulse;
    for (auto [name, desc] : {std::pair{"speakers", "Speakers"}, std::pair{"headphones", "Headphones"}})
      if (auto r = p.add_null_sink({name, 48000, 2, "float32le", desc}); !r) die(r.error().text());
    if (auto r = p.add_pipe_source({"mixer", 48000, 6, "s16le", "USB Mixer"}); !r) die(r.error().text());
    if (auto r = p.set_default_sink("headphones"); !r) die(r.error().text());
    if (auto r = p.set_default_source("mixer"); !r) die(r.error().text());

    qv::lab::Lab lab;
    auto& host_a = lab.add_host("a");
    auto& host_b = lab.add_host("b");
    lab.link(host_a, host_b);

    // The manifest servers, one per computer, on the same port of each namespace's loopback.
    int manifest_a = qv::lab::run_in(host_a, [] { return listen_loopback(0); });
    uint16_t manifest_port = port_of(manifest_a);
    int manifest_b = qv::lab::run_in(host_b, [&] { return listen_loopback(manifest_port); });
    for (int fd : {manifest_a, manifest_b}) {
      serve(fd, [manifest](int c, const Request& req) {
        if (req.path == "/latest.json") respond(c, 200, "application/json", read_file(manifest));
        else respond(c, 404, "text/plain", "not found");
      });
    }
    std::string update_url = "http://127.0.0.1:" + std::to_string(manifest_port) + "/latest.json";
    ::setenv("QUORVINE_UPDATE_URL", update_url.c_str(), 1);

    static const qv::shell::AssetTable assets = qv::shell::AssetTable::built_in();
    Computer a(host_a);
    Computer b(host_b);
    int window_a = listen_loopback(0);
    int window_b = listen_loopback(0);
    serve_window(window_a, a, assets);
    serve_window(window_b, b, assets);

    Json hello = {
        {"a", {{"url", "http://127.0.0.1:" + std::to_string(port_of(window_a)) + "/index.html"},
               {"netns", host_a.netns}, {"addr", host_a.address()}}},
        {"b", {{"url", "http://127.0.0.1:" + std::to_string(port_of(window_b)) + "/index.html"},
               {"netns", host_b.netns}, {"addr", host_b.address()}}},
        {"pulse", p.address()},
    };
    std::cout << hello.dump() << std::endl;

    std::string ignored;
    while (std::getline(std::cin, ignored)) {
    }
    b.shut_down();
    a.shut_down();
    lab.teardown();
    pulse->reset();
    std::fflush(stdout);
    // The sender browsers' threads run until the process ends, as in the program.
    _exit(0);
  } catch (const std::exception& e) {
    die(e.what());
  }
}

#pragma once

// Network lab for tests: network namespaces joined by veth pairs, so that broadcasts, announces
// and audio between "computers" never touch the machine's own network. Needs root and iproute2.
//
//   qv::lab::Lab lab;                                   // names unique to this process
//   auto& sender = lab.add_host("snd");                 // a namespace with loopback up
//   auto& recv = lab.add_host("rcv");
//   lab.link(sender, recv, {.a_ifname = "eth0", .b_ifname = "wlan0"});
//       // sender: eth0 10.<u>.<n>.1/24, recv: wlan0 10.<u>.<n>.2/24, both with broadcast
//   lab.lan({&a, &b, &c});                              // one segment through a bridge: 10.<u>.<n>.1..3
//   lab.add_address(recv, "wlan0", "169.254.10.20/16"); // an extra (link-local) address
//
//   std::thread t = qv::lab::spawn_in(recv, [&] { ... });   // a thread inside the namespace
//   auto value = qv::lab::run_in(sender, [&] { return ...; });  // run and wait
//   { qv::lab::NetnsScope in(sender); ... }             // this thread inside, restored after
//
// A thread that entered a namespace creates its sockets there; a socket stays in the namespace it
// was made in, wherever it is used later. Veth pairs are made directly inside their namespaces, so
// the root namespace never holds a lab interface. Everything is removed when the Lab is released;
// namespaces left by a process that died (prefix "qvlab-<pid>-") are removed by the next Lab.
// Failures throw std::runtime_error with the failing command and its output (GoogleTest reports
// it as a test failure).
//
// By hand: tests/lab/lab.sh up|down|exec (see its header).

#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace qv::lab {

// One namespace of a Lab.
struct Host {
  std::string name;     // the lab's short name for it ("snd")
  std::string netns;    // the namespace's name (for `ip netns exec`)
  std::vector<std::string> addresses;  // IPv4 addresses given by link/lan/add_address, in order

  // The first address (what peers usually send to).
  const std::string& address() const;
};

struct LinkOptions {
  std::string a_ifname = "eth0";
  std::string b_ifname = "eth0";
};

struct LanOptions {
  std::string ifname = "eth0";  // interface name inside every host
};

class Lab {
 public:
  Lab();
  ~Lab();
  Lab(const Lab&) = delete;
  Lab& operator=(const Lab&) = delete;

  // A new namespace with only loopback, up. The returned reference stays valid for the Lab's life.
  Host& add_host(const std::string& name);

  // Joins two hosts with a veth pair on a new /24: a gets .1, b gets .2, both with broadcast.
  // Returns the subnet prefix ("10.<u>.<n>").
  std::string link(Host& a, Host& b, const LinkOptions& options = {});

  // Joins hosts on one broadcast segment through a bridge in a hidden switch namespace; host i
  // gets .<i+1> on a new /24. Returns the subnet prefix.
  std::string lan(std::initializer_list<Host*> hosts, const LanOptions& options = {});

  // Adds an address ("169.254.10.20/16") to an interface of a host; with `broadcast` the
  // broadcast address is derived ("brd +").
  void add_address(Host& host, const std::string& ifname, const std::string& cidr,
                   bool broadcast = true);

  // Runs a command inside a host (through `ip netns exec`) and returns its standard output;
  // throws when it exits with an error.
  std::string exec(const Host& host, const std::string& command);

  // Removes everything now (also done by the destructor).
  void teardown();

 private:
  std::string next_subnet();
  void wait_link_up(const Host& host, const std::string& ifname);

  std::string prefix_;  // "qvlab-<pid>-<n>"
  int subnet_byte_ = 0;
  int next_link_ = 0;
  int next_switch_ = 0;
  std::vector<std::unique_ptr<Host>> hosts_;
  std::vector<std::string> namespaces_;  // every namespace made, switches included
};

// Puts the calling thread into a host's network namespace until released, then back into the
// namespace it was in. Sockets made meanwhile belong to the host. Throws when it cannot enter.
class NetnsScope {
 public:
  explicit NetnsScope(const Host& host);
  explicit NetnsScope(const std::string& netns);
  ~NetnsScope();
  NetnsScope(const NetnsScope&) = delete;
  NetnsScope& operator=(const NetnsScope&) = delete;

 private:
  int original_fd_ = -1;
};

// Starts a thread that enters `host` and then runs `body` there. If the namespace cannot be
// entered, the thread ends the process with a message (never running `body` outside the lab).
std::thread spawn_in(const Host& host, std::function<void()> body);

// Runs `body` on a thread inside `host`, waits for it and returns its result.
template <class F>
auto run_in(const Host& host, F&& body) -> std::invoke_result_t<F&> {
  using R = std::invoke_result_t<F&>;
  if constexpr (std::is_void_v<R>) {
    std::thread t = spawn_in(host, [&] { body(); });
    t.join();
  } else {
    std::optional<R> out;
    std::thread t = spawn_in(host, [&] { out.emplace(body()); });
    t.join();
    return std::move(*out);
  }
}

}  // namespace qv::lab

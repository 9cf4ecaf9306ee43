/*
 * Listens on a reusable discovery socket and returns the first announce whose sender passes the
 * filter. Each receive waits at most 250 ms, so `stop` and the deadline, timed from after setup,
 * are checked again between datagrams; time-outs, undecodable packets and other packet kinds are
 * skipped.
 */
#include <array>
#include <set>
#include <variant>

#include "core/text.h"
#include "net/net.h"

namespace qv::net {

Result<std::optional<DiscoveredSender>> find_sender(std::optional<std::chrono::milliseconds> deadline,
                                                    const StopFlag& stop,
                                                    const std::optional<std::string>& filter, uint16_t port) {
  auto sock = bind_udp(port, DISCOVERY_RECV_BUFFER);
  if (!sock) return fail(sock.error());
  if (auto ok = sock->set_read_timeout(DISCOVERY_READ_TIMEOUT); !ok) return fail(ok.error());
  const auto start = std::chrono::steady_clock::now();

  // Each sender is judged by its first announce during this call.
  std::set<SocketAddr> heard;
  std::array<uint8_t, protocol::RECV_BUFFER_LEN> buf{};
  while (!stop.is_set()) {
    if (deadline && std::chrono::steady_clock::now() - start >= *deadline) break;
    auto got = sock->recv_from(buf);
    if (!got) continue;
    auto packet = protocol::decode_packet(std::span<const uint8_t>(buf.data(), got->len));
    if (!packet) continue;
    auto* announce = std::get_if<protocol::Announce>(&*packet);
    if (!announce) continue;
    // The key is the source IP with the announced port, not the datagram's source port, and is
    // also the returned join address.
    SocketAddr key{got->from.ip, announce->port, got->from.flowinfo, got->from.scope_id};
    if (!heard.insert(key).second) continue;
    // The filter is searched for as given in the lower-cased name, so upper-case letters in it
    // never match.
    if (!filter || to_lower(announce->name).find(*filter) != std::string::npos) {
      return DiscoveredSender{std::move(*announce), key};
    }
  }
  return std::optional<DiscoveredSender>{};
}

}  // namespace qv::net

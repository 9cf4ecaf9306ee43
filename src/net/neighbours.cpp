/*
 * Queries and watches the system's IPv4 neighbour table over two route netlink sockets. A lookup
 * builds its message with request and add_attr, and ask sends it on the blocking request socket
 * and waits, up to 200 ms per receive, for the reply with the same sequence number; next_hop finds
 * the route's hop, and state then looks up that hop's entry. A non-blocking socket joined to the
 * neighbour group feeds read_notices. Both paths receive into the one buffer_, so a message ask
 * returns is readable only until the next receive.
 */
#include <linux/neighbour.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "net/net.h"

namespace qv::net {
namespace {

// Room for any one reply here and for a good batch of change notices.
constexpr size_t kBufferBytes = 32 * 1024;
// The system answers a lookup at once; this only bounds a system that does not.
constexpr std::chrono::milliseconds kReplyTimeout{200};
// Change notices can come in bursts (a whole segment going away); a larger buffer loses fewer.
constexpr int kNoticeBuffer = 256 * 1024;

NeighbourState state_of(uint16_t nud) {
  // States where the address is held or not needed are tested before the incomplete and failed
  // bits; no bits at all gives Absent.
  if (nud & (NUD_REACHABLE | NUD_STALE | NUD_DELAY | NUD_PROBE | NUD_PERMANENT | NUD_NOARP)) {
    return NeighbourState::Resolved;
  }
  if (nud & NUD_INCOMPLETE) return NeighbourState::Resolving;
  if (nud & NUD_FAILED) return NeighbourState::Failed;
  return NeighbourState::Absent;
}

// A bound route netlink socket; holds nothing when the system refuses one (errno says why).
UniqueFd open_route_socket(unsigned groups, bool nonblocking) {
  UniqueFd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | (nonblocking ? SOCK_NONBLOCK : 0), NETLINK_ROUTE));
  if (!fd) return fd;
  // nl_pid stays 0 so the system assigns the port id; `groups` picks which notices arrive.
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  local.nl_groups = groups;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    // Closing may overwrite errno, which the caller reads after an empty result, so it is saved
    // and restored.
    const int error = errno;
    fd.reset();
    errno = error;
  }
  return fd;
}

void add_attr(std::vector<uint8_t>& msg, uint16_t type, const void* data, size_t len) {
  // Each attribute starts at the aligned end of the message and is zero-padded; a 4-byte IPv4
  // address takes RTA_LENGTH(4) = 8 bytes. `msg` must begin with a netlink header, whose length is
  // updated after every append.
  const size_t at = NLMSG_ALIGN(msg.size());
  msg.resize(at + RTA_SPACE(len), 0);
  auto* rta = reinterpret_cast<rtattr*>(msg.data() + at);
  rta->rta_type = type;
  rta->rta_len = static_cast<unsigned short>(RTA_LENGTH(len));
  std::memcpy(RTA_DATA(rta), data, len);
  reinterpret_cast<nlmsghdr*>(msg.data())->nlmsg_len = static_cast<uint32_t>(msg.size());
}

template <class Header>
std::vector<uint8_t> request(uint16_t type, uint32_t seq, const Header& header) {
  // NLMSG_SPACE pads the fixed header so attributes added later start aligned; without NLM_F_DUMP
  // the system answers with one object or an error.
  std::vector<uint8_t> msg(NLMSG_SPACE(sizeof(Header)), 0);
  auto* nlh = reinterpret_cast<nlmsghdr*>(msg.data());
  nlh->nlmsg_len = static_cast<uint32_t>(msg.size());
  nlh->nlmsg_type = type;
  nlh->nlmsg_flags = NLM_F_REQUEST;
  nlh->nlmsg_seq = seq;
  std::memcpy(NLMSG_DATA(nlh), &header, sizeof header);
  return msg;
}

std::optional<IpAddr> v4_attr(const rtattr* rta) {
  if (RTA_PAYLOAD(rta) != 4) return std::nullopt;
  uint32_t net_order = 0;
  std::memcpy(&net_order, RTA_DATA(rta), 4);
  return IpAddr::v4(ntohl(net_order));
}

// A neighbour message's interface, address and state; none for another family or a malformed one.
std::optional<NeighbourNotice> parse_neighbour(const nlmsghdr* nlh) {
  if (nlh->nlmsg_len < NLMSG_LENGTH(sizeof(ndmsg))) return std::nullopt;
  const auto* nd = static_cast<const ndmsg*>(NLMSG_DATA(nlh));
  if (nd->ndm_family != AF_INET) return std::nullopt;
  // Attributes start at the aligned end of the ndmsg, and `len` counts only the bytes after it, so
  // RTA_OK stops at the message's end.
  int len = static_cast<int>(nlh->nlmsg_len - NLMSG_LENGTH(sizeof(ndmsg)));
  for (auto* rta = reinterpret_cast<const rtattr*>(reinterpret_cast<const uint8_t*>(nd) + NLMSG_ALIGN(sizeof(ndmsg)));
       RTA_OK(rta, len); rta = RTA_NEXT(rta, len)) {
    // Only the first destination attribute counts; a malformed one rejects the whole message.
    if (rta->rta_type != NDA_DST) continue;
    auto addr = v4_attr(rta);
    if (!addr) return std::nullopt;
    NeighbourNotice n;
    n.hop = {nd->ndm_ifindex, *addr};
    // A deletion means no entry, whatever state it last carried.
    n.state = nlh->nlmsg_type == RTM_DELNEIGH ? NeighbourState::Absent : state_of(nd->ndm_state);
    return n;
  }
  return std::nullopt;
}

}  // namespace

NeighbourTable::NeighbourTable(UniqueFd request_fd, UniqueFd notice_fd)
    : request_fd_(std::move(request_fd)), notice_fd_(std::move(notice_fd)), buffer_(kBufferBytes) {}

Result<NeighbourTable> NeighbourTable::open() {
  UniqueFd request_fd = open_route_socket(0, false);
  if (!request_fd) return fail(os_error("could not open a route netlink socket", errno));
  timeval tv{};
  // The 200 ms wait is set as 200000 microseconds; a refused option is ignored.
  tv.tv_usec = static_cast<suseconds_t>(std::chrono::microseconds(kReplyTimeout).count());
  (void)setsockopt(request_fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // Without notices every change is still seen at the next lookup, only later.
  UniqueFd notice_fd = open_route_socket(RTMGRP_NEIGH, true);
  // A missing notice socket is no error: notice_fd_ stays empty and read_notices reports nothing.
  // The system may grant less buffer than asked.
  if (notice_fd) (void)setsockopt(notice_fd.get(), SOL_SOCKET, SO_RCVBUF, &kNoticeBuffer, sizeof kNoticeBuffer);
  return NeighbourTable(std::move(request_fd), std::move(notice_fd));
}

// Sends one request and returns the reply's message, or the system's error number (a refusal, or a
// failure to ask).
std::expected<const nlmsghdr*, int> NeighbourTable::ask(const std::vector<uint8_t>& msg) {
  // The reply is recognised by the sequence number the request already carries.
  const uint32_t seq = reinterpret_cast<const nlmsghdr*>(msg.data())->nlmsg_seq;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(request_fd_.get(), msg.data(), msg.size(), 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    return std::unexpected(errno);
  }
  for (;;) {
    const ssize_t n = ::recv(request_fd_.get(), buffer_.data(), buffer_.size(), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // A receive time-out ends the lookup with the system's error number, as does any failure but
      // an interrupt.
      return std::unexpected(errno);
    }
    int len = static_cast<int>(n);
    for (auto* nlh = reinterpret_cast<const nlmsghdr*>(buffer_.data()); NLMSG_OK(nlh, len); nlh = NLMSG_NEXT(nlh, len)) {
      if (nlh->nlmsg_seq != seq) continue;  // the answer to an earlier request that timed out
      if (nlh->nlmsg_type == NLMSG_ERROR) {
        if (nlh->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return std::unexpected(EBADMSG);
        // The system sends a negated error number, made positive here; state counts on ENOENT for
        // a missing entry.
        return std::unexpected(-static_cast<const nlmsgerr*>(NLMSG_DATA(nlh))->error);
      }
      // The pointer refers into buffer_ and is valid only until the next receive on either socket;
      // a datagram holding only stale answers leads to another receive.
      return nlh;
    }
  }
}

Result<std::optional<NextHop>> NeighbourTable::next_hop(const IpAddr& dest) {
  if (!dest.is_v4()) return std::optional<NextHop>{};
  rtmsg rt{};
  rt.rtm_family = AF_INET;
  rt.rtm_dst_len = 32;
  // A fresh sequence number per lookup lets ask skip late replies to earlier ones; a /32 length
  // asks for the route to this exact address.
  auto msg = request(RTM_GETROUTE, ++seq_, rt);
  const uint32_t dst = htonl(dest.v4_bits());
  add_attr(msg, RTA_DST, &dst, sizeof dst);
  auto reply = ask(msg);
  if (!reply) {
    // No route (unreachable, prohibited): sends fail at once, nothing waits for a neighbour.
    if (reply.error() == ENETUNREACH || reply.error() == EHOSTUNREACH || reply.error() == EACCES ||
        reply.error() == EINVAL) {
      return std::optional<NextHop>{};
    }
    return fail(os_error("route lookup failed", reply.error()));
  }
  const nlmsghdr* nlh = *reply;
  if (nlh->nlmsg_type != RTM_NEWROUTE || nlh->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg))) {
    return fail("unexpected netlink route reply");
  }
  const auto* r = static_cast<const rtmsg*>(NLMSG_DATA(nlh));
  // Local, broadcast and multicast destinations need no neighbour.
  if (r->rtm_type != RTN_UNICAST) return std::optional<NextHop>{};
  NextHop hop{0, dest};
  int len = static_cast<int>(nlh->nlmsg_len - NLMSG_LENGTH(sizeof(rtmsg)));
  for (auto* rta = RTM_RTA(r); RTA_OK(rta, len); rta = RTA_NEXT(rta, len)) {
    if (rta->rta_type == RTA_OIF && RTA_PAYLOAD(rta) >= sizeof(int)) {
      std::memcpy(&hop.ifindex, RTA_DATA(rta), sizeof(int));
    } else if (rta->rta_type == RTA_GATEWAY) {
      if (auto gw = v4_attr(rta)) hop.addr = *gw;
    }
  }
  if (hop.ifindex == 0) return std::optional<NextHop>{};
  return std::optional<NextHop>{hop};
}

Result<NeighbourState> NeighbourTable::state(const NextHop& hop) {
  ndmsg nd{};
  nd.ndm_family = AF_INET;
  nd.ndm_ifindex = hop.ifindex;
  auto msg = request(RTM_GETNEIGH, ++seq_, nd);
  const uint32_t dst = htonl(hop.addr.v4_bits());
  add_attr(msg, NDA_DST, &dst, sizeof dst);
  auto reply = ask(msg);
  if (!reply) {
    // No entry is an ordinary answer, not a failure.
    if (reply.error() == ENOENT) return NeighbourState::Absent;
    return fail(os_error("neighbour lookup failed", reply.error()));
  }
  auto parsed = parse_neighbour(*reply);
  if (!parsed) return fail("unexpected netlink neighbour reply");
  return parsed->state;
}

bool NeighbourTable::read_notices(std::vector<NeighbourNotice>& out) {
  // Clearing first means `out` holds only this call's notices; with no notice socket the call
  // reports true with none.
  out.clear();
  if (!notice_fd_) return true;
  bool complete = true;
  for (;;) {
    const ssize_t n = ::recv(notice_fd_.get(), buffer_.data(), buffer_.size(), MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Reading goes on after the loss so the queue is still drained.
      if (errno == ENOBUFS) {
        complete = false;  // the system dropped notices it could not queue
        continue;
      }
      // Any other error, normally an empty queue, ends the read, reporting whether nothing was
      // lost.
      return complete;
    }
    int len = static_cast<int>(n);
    for (auto* nlh = reinterpret_cast<const nlmsghdr*>(buffer_.data()); NLMSG_OK(nlh, len); nlh = NLMSG_NEXT(nlh, len)) {
      // Other message types are skipped; parse_neighbour drops non-IPv4 and malformed neighbour
      // messages.
      if (nlh->nlmsg_type != RTM_NEWNEIGH && nlh->nlmsg_type != RTM_DELNEIGH) continue;
      if (auto notice = parse_neighbour(nlh)) out.push_back(*notice);
    }
  }
}

}  // namespace qv::net

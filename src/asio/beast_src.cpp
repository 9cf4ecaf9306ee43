// Beast's compiled part (see CMakeLists.txt), with its WebSocket random source replaced.
//
// Boost 1.74's generator for WebSocket handshake keys and frame masks is a ChaCha stream whose block
// counter advances only every 16 blocks, so each thread's draws repeat every 16 words: a reconnecting
// client sends the same Sec-WebSocket-Key every fourth handshake. Keys and masks come from the
// kernel's secure random source here instead; everything else is Beast's own source.

#include <sys/random.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

#define BOOST_BEAST_SOURCE

#include <boost/beast/core/detail/config.hpp>

#include <boost/beast/core/detail/base64.ipp>
#include <boost/beast/core/detail/impl/temporary_buffer.ipp>
#include <boost/beast/core/detail/sha1.ipp>
#include <boost/beast/core/impl/error.ipp>
#include <boost/beast/core/impl/file_posix.ipp>
#include <boost/beast/core/impl/file_stdio.ipp>
#include <boost/beast/core/impl/file_win32.ipp>
#include <boost/beast/core/impl/flat_static_buffer.ipp>
#include <boost/beast/core/impl/saved_handler.ipp>
#include <boost/beast/core/impl/static_buffer.ipp>
#include <boost/beast/core/impl/string.ipp>
#include <boost/beast/http/detail/basic_parser.ipp>
#include <boost/beast/http/detail/rfc7230.ipp>
#include <boost/beast/http/impl/basic_parser.ipp>
#include <boost/beast/http/impl/error.ipp>
#include <boost/beast/http/impl/field.ipp>
#include <boost/beast/http/impl/fields.ipp>
#include <boost/beast/http/impl/rfc7230.ipp>
#include <boost/beast/http/impl/status.ipp>
#include <boost/beast/http/impl/verb.ipp>
#include <boost/beast/websocket/detail/hybi13.ipp>
#include <boost/beast/websocket/detail/mask.ipp>
#include <boost/beast/websocket/detail/pmd_extension.ipp>
#include <boost/beast/websocket/detail/prng.hpp>
#include <boost/beast/websocket/detail/service.ipp>
#include <boost/beast/websocket/detail/utf8_checker.ipp>
#include <boost/beast/websocket/impl/error.ipp>
#include <boost/beast/zlib/detail/deflate_stream.ipp>
#include <boost/beast/zlib/detail/inflate_stream.ipp>
#include <boost/beast/zlib/impl/error.ipp>

#include "core/error.h"

namespace {

// One word from the kernel's secure random source, drawn in batches per thread.
std::uint32_t secure_word() {
  constexpr std::size_t BATCH = 64;
  thread_local std::uint32_t words[BATCH];
  thread_local std::size_t next = BATCH;
  if (next == BATCH) {
    auto* out = reinterpret_cast<unsigned char*>(words);
    std::size_t left = sizeof words;
    while (left > 0) {
      ssize_t got = getrandom(out, left, 0);
      if (got < 0) {
        if (errno == EINTR) continue;
        qv::fatal("system random number generator");
      }
      out += got;
      left -= static_cast<std::size_t>(got);
    }
    next = 0;
  }
  return words[next++];
}

}  // namespace

namespace boost::beast::websocket::detail {

// The kernel's source takes no seed; this stays for Beast's stream::seed_prng, which then does nothing.
std::uint32_t const* prng_seed(std::seed_seq*) {
  static constexpr std::uint32_t NONE[8] = {};
  return NONE;
}

// Both the "secure" and the "fast" generator are the secure one: a mask per frame costs little.
generator make_prng(bool) { return &secure_word; }

}  // namespace boost::beast::websocket::detail

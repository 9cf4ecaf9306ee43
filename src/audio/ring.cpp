#include "audio/ring.h"

#include <sys/mman.h>
#include <unistd.h>

namespace qv::audio::ring_detail {
namespace {

size_t page_bytes() {
  static const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  return page;
}

size_t round_up(size_t x, size_t to) { return (x + to - 1) / to * to; }

// Hands back the whole pages inside samples [from, to) of the storage (no wrap).
void release_pages(const Storage& storage, size_t capacity, size_t from, size_t to) {
  const size_t page = page_bytes();
  const size_t lo = round_up(from * sizeof(float), page);
  // The storage's last page holds no sample past the end: it goes with the end.
  const size_t hi = to == capacity ? storage.mapped_bytes() : to * sizeof(float) / page * page;
  if (hi <= lo) return;
  // The pages read as zeros afterwards, and become resident again only when written.
  (void)madvise(reinterpret_cast<char*>(storage.data()) + lo, hi - lo, MADV_DONTNEED);
}

}  // namespace

Storage::Storage(size_t samples) {
  if (samples * sizeof(float) < kMappedBytes) {
    data_ = new float[samples];
    return;
  }
  const size_t bytes = round_up(samples * sizeof(float), page_bytes());
  void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  data_ = static_cast<float*>(p);
  mapped_bytes_ = bytes;
}

Storage::~Storage() {
  if (mapped_bytes_ > 0) {
    (void)munmap(data_, mapped_bytes_);
  } else {
    delete[] data_;
  }
}

void release_read(State& s, uint64_t read) {
  const size_t cap = s.capacity;
  const uint64_t write = s.write.load(std::memory_order_relaxed);
  // Back to the start of the page holding the previous mark: the last hand-back kept that page, as
  // its tail was still unread then.
  const size_t pos = static_cast<size_t>(s.released % cap);
  uint64_t from = s.released - (pos * sizeof(float) % page_bytes()) / sizeof(float);
  // Never a sample the writer has written again since it was read.
  if (write > cap) from = std::max<uint64_t>(from, write - cap);
  while (from < read) {
    const size_t at = static_cast<size_t>(from % cap);
    const size_t end = static_cast<size_t>(std::min<uint64_t>(cap, at + (read - from)));
    release_pages(s.storage, cap, at, end);
    from += end - at;
  }
  s.released = read;
}

}  // namespace qv::audio::ring_detail

#pragma once

// This process's resident memory from /proc/self/status, for tests that bound what hostile input
// may make a component allocate.

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

namespace qv::test {

// A "kB" line of /proc/self/status in bytes; 0 when it cannot be read.
inline uint64_t proc_status_bytes(const std::string& key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key + ":", 0) != 0) continue;
    std::istringstream fields(line.substr(key.size() + 1));
    uint64_t kb = 0;
    fields >> kb;
    return kb * 1024;
  }
  return 0;
}

// False under the sanitizers, whose shadow memory and quarantine add to the resident size.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kResidentSizeIsOurs = false;
#else
inline constexpr bool kResidentSizeIsOurs = true;
#endif

inline uint64_t rss_bytes() { return proc_status_bytes("VmRSS"); }
// The largest resident size since the process started or since reset_peak_rss.
inline uint64_t peak_rss_bytes() { return proc_status_bytes("VmHWM"); }
// Sets the peak back to the current resident size; false when the kernel refuses.
inline bool reset_peak_rss() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  out.flush();
  return static_cast<bool>(out);
}

}  // namespace qv::test

// The embedded files, included byte for byte at build time.

#include "radio/embedded.h"

// Each use places the file's bytes in read-only data, aligned to 16, between a start label and an
// _end label, both hidden from other linked objects. It declares both labels as C arrays, and the
// path must expand to a string literal because it is pasted into the assembler text.
#define QV_EMBED(symbol, path)                                                          \
  asm(".pushsection .rodata\n"                                                          \
      ".balign 16\n"                                                                    \
      ".hidden " #symbol "\n.global " #symbol "\n" #symbol ":\n"                        \
      ".incbin \"" path "\"\n"                                                          \
      ".hidden " #symbol "_end\n.global " #symbol "_end\n" #symbol "_end:\n"            \
      ".popsection\n");                                                                 \
  extern "C" const char symbol[];                                                       \
  extern "C" const char symbol##_end[];

QV_EMBED(qv_radio_page, QV_RADIO_PAGE_FILE)
QV_EMBED(qv_radio_font_mono, QV_RADIO_FONT_MONO_FILE)
QV_EMBED(qv_radio_font_archivo, QV_RADIO_FONT_ARCHIVO_FILE)

namespace qv::radio::embedded {

// The length is the distance between the two labels. .incbin adds no terminating zero, so the
// views are not null-terminated.
std::string_view page_template() { return {qv_radio_page, static_cast<size_t>(qv_radio_page_end - qv_radio_page)}; }
std::string_view font_mono() {
  return {qv_radio_font_mono, static_cast<size_t>(qv_radio_font_mono_end - qv_radio_font_mono)};
}
std::string_view font_archivo() {
  return {qv_radio_font_archivo, static_cast<size_t>(qv_radio_font_archivo_end - qv_radio_font_archivo)};
}

}  // namespace qv::radio::embedded

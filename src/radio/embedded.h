#pragma once

// Files built into the program: the listening page template and the two fonts it uses.

#include <string_view>

namespace qv::radio::embedded {

std::string_view page_template();
std::string_view font_mono();     // IBM Plex Mono regular (WOFF2)
std::string_view font_archivo();  // Archivo, weight and width axes (WOFF2)

}  // namespace qv::radio::embedded

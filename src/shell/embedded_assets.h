#pragma once

#include <cstddef>

// Built from assets/index.html and icons/32x32.png at build time.
extern const unsigned char ZELKOR_INDEX_HTML[];
extern const std::size_t ZELKOR_INDEX_HTML_SIZE;
extern const unsigned char ZELKOR_ICON_RGBA[4096];

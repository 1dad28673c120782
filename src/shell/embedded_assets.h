#pragma once

#include <cstddef>

// One PNG image of the window icon.
struct EmbeddedIcon {
  int size;
  const unsigned char* png;
  std::size_t png_size;
};

// Built from assets/index.html and the icons rendered from icons/*.svg at build time.
extern const unsigned char ZELKOR_INDEX_HTML[];
extern const std::size_t ZELKOR_INDEX_HTML_SIZE;
extern const unsigned char ZELKOR_ICON_RGBA[4096];
// Smallest first.
extern const EmbeddedIcon ZELKOR_ICON_PNGS[];
extern const std::size_t ZELKOR_ICON_PNG_COUNT;

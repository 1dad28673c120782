/*
 * Fills "{}" holes left to right and stops when either holes or values run out, so
 * format_text("a{}b{}", {"X"}) gives "aXb{}" and surplus values are dropped.
 */
#include "page/texts.h"

namespace zelkor {

std::string format_text(std::string_view templ, std::initializer_list<std::string_view> values) {
  std::string out;
  auto next = values.begin();
  size_t pos = 0;
  for (;;) {
    size_t hole = templ.find("{}", pos);
    if (hole == std::string_view::npos || next == values.end()) break;
    out.append(templ.substr(pos, hole - pos));
    out.append(*next++);
    pos = hole + 2;
  }
  out.append(templ.substr(pos));
  return out;
}

}  // namespace zelkor

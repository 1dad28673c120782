// Writes a node program that checks every UTF-8 corpus input: the escaped text inside single
// quotes must parse as one literal whose value is the input without carriage returns, and
// every page script built from the input must compile.
//   js_escape_node_check DIR... | node
#include <dirent.h>

#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "core/utf8.h"
#include "page/scripts.h"
#include "support/hex.h"

using namespace zelkor;
using zelkor::testing::hex;

namespace {

std::vector<std::string> files_in(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') out.push_back(dir + "/" + e->d_name);
  }
  ::closedir(d);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::cout << "let bad = 0, count = 0;\n"
               "function check(v, want, name) {\n"
               "  count++;\n"
               "  const got = Buffer.from(v, 'utf8').toString('hex');\n"
               "  if (got !== want) { bad++; console.log(name + ': ' + got + ' != ' + want); }\n"
               "}\n"
               "function compiles(src, name) {\n"
               "  try { new Function(src); } catch (e) { bad++; console.log(name + ': ' + e); }\n"
               "}\n";
  for (int i = 1; i < argc; ++i) {
    for (const auto& path : files_in(argv[i])) {
      std::ifstream in(path, std::ios::binary);
      const std::string text((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
      if (!is_valid_utf8(text)) continue;
      std::string expected = text;
      std::erase(expected, '\r');
      const std::string name = js_escape(path);
      std::cout << "check('" << js_escape(text) << "', '" << hex(expected) << "', '" << name
                << "');\n";
      for (const std::string& script :
           {status_script(text), status_text_script(text), install_failure_script(text, text),
            overlay_script(text, true), navigation_script(8792, text)}) {
        std::cout << "compiles('" << js_escape(script) << "', '" << name << "');\n";
      }
    }
  }
  std::cout << "console.log(count + ' corpus inputs checked, ' + bad + ' bad');\n"
               "process.exit(bad || !count ? 1 : 0);\n";
  return 0;
}

/*
 * Tests the page-script helpers: js_escape against a table of expected escapes, format_text's
 * placeholder filling, the pinned sizes of the overlay buttons and the splash page, and the shape
 * of each built script. The last test writes a node program. For each random text from nasty_texts
 * it decodes the escaped literal and compares its bytes in hex with the text minus carriage
 * returns. It also wraps every built script in new Function, so node reports any script that fails
 * to compile. That test is skipped when node is not found.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <sstream>

#include "page/scripts.h"
#include "page/texts.h"
#include "posix/files.h"
#include "support/hex.h"
#include "support/test_support.h"

namespace zelkor {
namespace {

using testing::hex;
using testing::read_file;
using testing::TempDir;

struct EscapeCase {
  const char* name;
  std::string in;
  std::string out;
};

TEST(JsEscape, Table) {
  const EscapeCase cases[] = {
      {"plain", "abc", "abc"},
      {"single quote", "it's", "it\\'s"},
      {"double quote", "say \"hi\"", "say \\\"hi\\\""},
      {"backslash", "C:\\dir", "C:\\\\dir"},
      {"backslash before quote is not doubled twice", "\\'", "\\\\\\'"},
      {"line feed", "a\nb", "a\\nb"},
      {"crlf becomes one line break", "a\r\nb", "a\\nb"},
      {"lone carriage return dropped", "a\rb", "ab"},
      {"markup passes", "<b>&amp;</b>", "<b>&amp;</b>"},
      {"tab and other controls pass", std::string("\t\x01", 2), std::string("\t\x01", 2)},
      {"non-ascii passes", "引擎…\u2028", "引擎…\u2028"},
      {"empty", "", ""},
  };
  // The row's name goes with a failure so the case can be found.
  for (const auto& c : cases) EXPECT_EQ(js_escape(c.in), c.out) << c.name;
}

TEST(FormatText, FillsPlaceholdersInOrder) {
  EXPECT_EQ(format_text(text::OVERLAY_NOT_READY, {"8792", "tail"}),
            "引擎启动失败:30 秒没有就绪(端口 8792)\ntail");
  EXPECT_EQ(format_text("{}-{}", {"a"}), "a-{}");  // too few values leave the rest as written
  EXPECT_EQ(format_text("x", {"unused"}), "x");
  EXPECT_EQ(format_text("{}", {"{}"}), "{}");  // a value is not scanned again
}

TEST(FixedFragments, KeepTheirExactSize) {
  EXPECT_EQ(OVERLAY_BUTTONS.size(), 381u);
  EXPECT_NE(OVERLAY_BUTTONS.find(">重启引擎</a>"), std::string_view::npos);
  auto page = read_file(testing::source_dir() + "/assets/index.html");
  ASSERT_TRUE(page);
  // 1004 bytes, and 52 more for the status line's role and live region for screen readers.
  EXPECT_EQ(page->size(), 1056u);
  // The splash page's own texts are the catalogue's.
  EXPECT_NE(page->find(std::string("</span> ") + std::string(text::STATUS_STARTING) + "</div>"),
            std::string::npos);
  // The splash page's script builds its error message by joining the catalogue prefix and e inside
  // a single-quoted literal.
  EXPECT_NE(page->find("'" + std::string(text::SPLASH_ERROR_PREFIX) + "' + e"), std::string::npos);
}

TEST(Scripts, InstallFailureEscapesOnlyLessThan) {
  std::string script = install_failure_script("a<b>&c", "curl x | sh");
  // Only '<' becomes &lt;; '>' and '&' pass unchanged.
  EXPECT_NE(script.find("a&lt;b>&c<br><br>可手动安装后点重试:"), std::string::npos) << script;
  // The double quotes show up escaped because the markup sits inside a JavaScript string literal.
  EXPECT_NE(script.find("<code style=\\\"color:#34E879\\\">curl x | sh</code>"), std::string::npos)
      << script;
  // rfind with position 0 only matches at the start, so this checks the script begins with that
  // prefix.
  EXPECT_EQ(script.rfind("var m=document.querySelector('.msg'); if(m){m.innerHTML='", 0), 0u);
}

TEST(Scripts, OverlayTailOnlyWithButtons) {
  EXPECT_NE(overlay_script("x", true).find("zelkor://restart"), std::string::npos);
  // Without buttons the tail inserted into the overlay is the empty string.
  EXPECT_NE(overlay_script("x", false).find("d.insertAdjacentHTML('beforeend','');"),
            std::string::npos);
}

TEST(Scripts, NavigationEscapesThePath) {
  EXPECT_EQ(navigation_script(8792, "/local"),
            std::string(NAVIGATE_FUNCTION) + "('http://127.0.0.1:8792/local')");
  // The quote and backslash in the path are escaped; the query and fragment pass unchanged.
  EXPECT_EQ(navigation_script(1, "/a'b\\c?q=1#f"),
            std::string(NAVIGATE_FUNCTION) + "('http://127.0.0.1:1/a\\'b\\\\c?q=1#f')");
}

// Random texts mixing everything that could break out of a script literal.
std::vector<std::string> nasty_texts(size_t count) {
  static const char* const pieces[] = {
      "'", "\"", "\\", "\r", "\n", "\r\n", "\u2028", "\u2029", "" /* stands for NUL */,
      "😀", "<b>x</b>", "</script>", "${x}", "`", "&lt;", "引擎", "a", " ", "\t", "\\n", "\\'"};
  // A fixed seed gives the same texts on every run, so a failing case number can be reproduced.
  std::mt19937 rng(20261215);
  // Five fixed edge cases come first, then count random texts of 0 to 11 pieces each, so
  // nasty_texts(2000) returns 2005 texts.
  std::vector<std::string> out = {"", "'", "\\", "\r\n", std::string(1, '\0')};
  for (size_t i = 0; i < count; ++i) {
    std::string s;
    size_t n = rng() % 12;
    for (size_t j = 0; j < n; ++j) {
      size_t k = rng() % std::size(pieces);
      // An empty C string cannot carry the NUL it stands for, so the byte is pushed by hand.
      if (std::string_view(pieces[k]).empty()) {
        s.push_back('\0');
      } else {
        s += pieces[k];
      }
    }
    out.push_back(s);
  }
  return out;
}

std::string without_cr(std::string s) {
  std::erase(s, '\r');
  return s;
}

// Runs a JavaScript file with node; returns its exit status and output.
std::pair<int, std::string> run_node(const std::string& script_path) {
  // Standard error is joined to the output so node's syntax errors reach the test's failure
  // message.
  std::string cmd = "node " + script_path + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // pclose gives the wait status, so 0 means node ran and exited with status 0.
  return {pclose(p), out};
}

TEST(JsEscape, RoundTripsThroughARealJavaScriptParser) {
  if (system("command -v node >/dev/null 2>&1") != 0) GTEST_SKIP() << "node is not installed";
  TempDir dir;
  std::ostringstream js;
  js << "let bad = 0;\nfunction check(v, want, i) {\n"
        "  const got = Buffer.from(v, 'utf8').toString('hex');\n"
        "  if (got !== want) { bad++; console.log('case ' + i + ': ' + got + ' != ' + want); }\n"
        "}\n";
  auto texts = nasty_texts(2000);
  for (size_t i = 0; i < texts.size(); ++i) {
    // Comparing hex of the bytes keeps the check exact whatever the text holds, including NUL and
    // line separators.
    js << "check('" << js_escape(texts[i]) << "', '" << hex(without_cr(texts[i])) << "', " << i
       << ");\n";
  }
  // Whole scripts must stay well-formed whatever text they carry.
  for (size_t i = 0; i < 200; ++i) {
    const std::string& t = texts[i];
    for (const std::string& script :
         {status_script(t), status_text_script(t), install_failure_script(t, t),
          overlay_script(t, i % 2 == 0), navigation_script(8792, t)}) {
      // Each script is itself escaped into a literal, so the literal must parse and its value must
      // compile as a function body.
      js << "new Function('" << js_escape(script) << "');\n";
    }
  }
  js << "console.log('checked'); process.exit(bad ? 1 : 0);\n";
  std::string path = dir / "roundtrip.js";
  testing::write_text(path, js.str());
  auto [status, out] = run_node(path);
  EXPECT_EQ(status, 0) << out.substr(0, 4000);
  // The word only appears if node reached the end of the program, so a parse failure anywhere
  // cannot pass unnoticed.
  EXPECT_NE(out.find("checked"), std::string::npos) << out.substr(0, 4000);
}

}  // namespace
}  // namespace zelkor

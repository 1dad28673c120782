/*
 * Builds the scripts the display operations post: each fills a template through format_text, with
 * values passed through js_escape so they stay inside the template's single-quoted literals. The
 * overlay script reuses one fixed element, and navigation appends a parenthesised address to
 * NAVIGATE_FUNCTION so the two form a call.
 */
#include "page/scripts.h"

#include "page/texts.h"

namespace zelkor {

namespace {

// {} = restart label, reload label
constexpr std::string_view OVERLAY_BUTTONS_TEMPLATE =
    R"(<div style="margin-top:22px;display:flex;gap:10px;font:600 13px -apple-system,sans-serif">)"
    R"(<a href="zelkor://restart" style="padding:9px 16px;border-radius:9px;background:#34E879;)"
    R"(color:#0A0A0A;text-decoration:none">{}</a><a href="zelkor://reload" style="padding:9px )"
    R"(16px;border-radius:9px;border:1px solid #3A3A40;color:#F5F5F7;text-decoration:none">{})"
    R"(</a></div>)";
// {} = failure message, prompt, manual command, retry label
constexpr std::string_view MANUAL_INSTALL_TEMPLATE =
    R"({}<br><br>{}<br><code style="color:#34E879">{}</code><br><br>)"
    R"(<a href="zelkor://restart" style="color:#34E879">{}</a>)";

// The value becomes innerHTML, so any markup in it renders.
constexpr std::string_view STATUS_TEMPLATE =
    "var m=document.querySelector('.msg'); if(m){m.innerHTML='{}';}";
// textContent shows the value literally, and pre-wrap keeps its line breaks and spacing.
constexpr std::string_view STATUS_TEXT_TEMPLATE =
    "var m=document.querySelector('.msg'); if(m){m.style.whiteSpace='pre-wrap'; "
    "m.style.textAlign='left'; m.textContent='{}';}";
// The first hole is shown as plain text; the second is inserted as HTML after it, which is how
// OVERLAY_BUTTONS become live links.
constexpr std::string_view OVERLAY_TEMPLATE =
    "(function(){var d=document.getElementById('zlk-ov');if(!d){d=document.createElement('div');"
    "d.id='zlk-ov';d.style.cssText='position:fixed;inset:0;z-index:99999;"
    "background:rgba(10,10,12,.96);color:#FFB4C4;font:13px/1.7 ui-monospace,monospace;"
    "padding:44px;overflow:auto';document.body.appendChild(d);}"
    "var t=document.createElement('div');t.style.whiteSpace='pre-wrap';t.textContent='{}';"
    "d.replaceChildren(t);d.insertAdjacentHTML('beforeend','{}');})()";
constexpr std::string_view NAVIGATION_TEMPLATE = "('http://127.0.0.1:{}{}')";

}  // namespace

const std::string OVERLAY_BUTTONS =
    format_text(OVERLAY_BUTTONS_TEMPLATE, {text::COMMAND_RESTART, text::COMMAND_RELOAD});

std::string js_escape(std::string_view text) {
  // One pass gives the same result as the five replacements in order: each input character
  // is rewritten at most once, so no escape is doubled.
  std::string out;
  out.reserve(text.size() + 8);
  for (char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\'': out += "\\'"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      // Carriage returns are dropped, so a CRLF line end yields the same single \n escape as a
      // bare LF.
      case '\r': break;
      default: out += c;
    }
  }
  return out;
}

std::string status_script(std::string_view html) {
  return format_text(STATUS_TEMPLATE, {js_escape(html)});
}

std::string status_text_script(std::string_view text) {
  return format_text(STATUS_TEXT_TEMPLATE, {js_escape(text)});
}

std::string install_failure_script(std::string_view message, std::string_view manual_command) {
  // Only '<' becomes an entity, so the message cannot open a tag; status_script then escapes the
  // whole HTML for the literal.
  std::string safe;
  for (char c : message) {
    if (c == '<') {
      safe += "&lt;";
    } else {
      safe += c;
    }
  }
  return status_script(format_text(MANUAL_INSTALL_TEMPLATE, {safe, text::MANUAL_INSTALL_PROMPT,
                                                             manual_command, text::COMMAND_RETRY}));
}

std::string overlay_script(std::string_view text, bool with_buttons) {
  // Without buttons the second hole gets an empty string, so nothing follows the text.
  std::string_view tail = with_buttons ? OVERLAY_BUTTONS : std::string_view();
  return format_text(OVERLAY_TEMPLATE, {js_escape(text), js_escape(tail)});
}

std::string navigation_script(uint16_t port, std::string_view path) {
  return std::string(NAVIGATE_FUNCTION) +
         format_text(NAVIGATION_TEMPLATE, {std::to_string(port), js_escape(path)});
}

}  // namespace zelkor

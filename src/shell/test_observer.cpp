// The end-to-end variant's view extension: with ZELKOR_E2E_OBSERVER set to a loopback address
// ("http://127.0.0.1:PORT"), every page the view shows reports what the user sees (URL, status
// line, overlay) to that address, so that end-to-end tests read the real DOM.
#include "shell/view_extension.h"

#include <regex>
#include <string>

#include "page/scripts.h"
#include "page/texts.h"
#include "posix/files.h"

namespace zelkor {

namespace {

// Posts a snapshot whenever the DOM changes, and twice a second for URL-only changes.
constexpr std::string_view OBSERVER_SCRIPT = R"JS((function(){
  var target = '{}/report';
  var last = '';
  var seq = 0;
  function text(el) { return el ? el.textContent : null; }
  function controls(root) {
    if (!root) return [];
    return Array.prototype.map.call(root.querySelectorAll('a, button'), function (el) {
      var r = el.getBoundingClientRect();
      return {text: el.textContent, href: el.getAttribute('href'), id: el.id,
              x: r.left + r.width / 2, y: r.top + r.height / 2};
    });
  }
  function snap() {
    var msg = document.querySelector('.msg');
    var ov = document.getElementById('zlk-ov');
    var state = JSON.stringify({
      url: location.href, title: document.title,
      msg: text(msg), msgHtml: msg ? msg.innerHTML : null,
      msgWhiteSpace: msg ? msg.style.whiteSpace : null,
      overlay: ov ? text(ov.firstChild) : null, overlayLinks: controls(ov),
      controls: controls(document.body),
      innerWidth: window.innerWidth, innerHeight: window.innerHeight
    });
    if (state === last) return;
    last = state;
    var report = '{"loadId":' + performance.timeOrigin + ',"seq":' + (seq++) + ',"state":' + state + '}';
    try { fetch(target, {method: 'POST', mode: 'no-cors', body: report}); } catch (e) {}
  }
  // A page brought back from the back/forward cache reports again, though nothing in it changed.
  window.addEventListener('pageshow', function (e) { if (e.persisted) { last = ''; snap(); } });
  new MutationObserver(snap).observe(document, {subtree: true, childList: true,
                                                characterData: true, attributes: true});
  setInterval(snap, 250);
  snap();
})();)JS";

}  // namespace

void extend_view(WebKitWebView* view) {
  auto address = env_var("ZELKOR_E2E_OBSERVER");
  // Only a loopback observer: page contents never leave the machine through this.
  static const std::regex LOOPBACK("http://127\\.0\\.0\\.1:[0-9]{1,5}");
  if (!address || !std::regex_match(*address, LOOPBACK)) return;
  // Test machines have no microphone or camera: WebKit's stand-ins let a page's request reach
  // the permission question.
  webkit_settings_set_enable_mock_capture_devices(webkit_web_view_get_settings(view), TRUE);
  std::string source = format_text(OBSERVER_SCRIPT, {js_escape(*address)});
  WebKitUserScript* script = webkit_user_script_new(
      source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, nullptr, nullptr);
  webkit_user_content_manager_add_script(webkit_web_view_get_user_content_manager(view), script);
  webkit_user_script_unref(script);
}

}  // namespace zelkor

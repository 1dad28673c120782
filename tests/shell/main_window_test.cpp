// The window code with a real web view on the real splash page: display operations through
// the script queue, ordering, lifetime, URL tracking and navigation decisions.
#include <JavaScriptCore/JavaScript.h>
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <sstream>
#include <thread>

#include "page/display.h"
#include "page/scripts.h"
#include "posix/files.h"
#include "shell/shell_support.h"
#include "shell/web_context.h"

// Counts the JavaScript contexts created in this process, for WebKit hands a script's value
// back in one; every call still goes on to the library's own function.
std::atomic<int> javascript_contexts_created{0};
extern "C" JSGlobalContextRef JSGlobalContextCreateInGroup(JSContextGroupRef group,
                                                           JSClassRef global_class) {
  ++javascript_contexts_created;
  using Create = JSGlobalContextRef (*)(JSContextGroupRef, JSClassRef);
  static const auto next =
      reinterpret_cast<Create>(dlsym(RTLD_NEXT, "JSGlobalContextCreateInGroup"));
  return next(group, global_class);
}

namespace zelkor {
namespace {

using testing::read_file;

using namespace shelltest;

class SplashPage : public ::testing::Test {
 protected:
  void SetUp() override {
    app = std::make_shared<App>();
    window = MainWindow::create(test_context(), main_config(), app, std::move(options));
    ASSERT_TRUE(wait_loaded(view()));
  }
  void TearDown() override {
    // The check lets TearDown run after a test that already closed the window: once the widget is
    // destroyed, gtk_window() reads null, as the lifetime test shows.
    if (window && window->gtk_window()) gtk_widget_destroy(GTK_WIDGET(window->gtk_window()));
    // Gives callbacks queued by the destroy 50 ms of main-loop time before the fixture's members,
    // the window among them, are destroyed.
    pump_for(50ms);
  }
  WebKitWebView* view() { return window->web_view(); }
  // The result comes back as JSON text, so string expectations below carry their own quotes; a
  // title, for example, is compared with a value wrapped in escaped double quotes.
  std::string eval(const std::string& expression) { return js(view(), expression); }
  // The member text is pasted after a dot on the page's single .msg element, so it may also be a
  // call such as getAttribute('role').
  std::string msg(const std::string& member) {
    return eval("document.querySelector('.msg')." + member);
  }
  void load(const std::string& uri) {
    webkit_web_view_load_uri(view(), uri.c_str());
    // Either loading is seen to start, or the URL already equals the target: a fast load may end
    // before the first poll, and then only the URL shows that it happened.
    ASSERT_TRUE(pump_until([&] { return webkit_web_view_is_loading(view()); }, 5s) ||
                window->current_url() == uri);
    // Then waits for that load to end, so callers read the new document rather than the old one.
    ASSERT_TRUE(wait_loaded(view()));
  }

  // Declared first, so it is constructed before the app and window and destroyed after them,
  // members being destroyed in reverse order.
  DisplayLock lock;
  // A subclass fills this before calling SplashPage::SetUp, which moves it into the window; it is
  // not read after that.
  WindowOptions options;
  AppHandle app;
  // Shared, because helper threads and std::async tasks in the tests read the window through it.
  std::shared_ptr<MainWindow> window;
};

// Filled by the asynchronous get-data callback; done is set last, after bytes is assigned, and the
// test pumps the loop until it turns true.
struct ResourceData {
  bool done = false;
  std::string bytes;
};

TEST_F(SplashPage, ServesTheBuiltInPageWithItsTitleAndLogo) {
  WebKitWebResource* resource = webkit_web_view_get_main_resource(view());
  ASSERT_NE(resource, nullptr);
  EXPECT_STREQ(webkit_uri_response_get_mime_type(webkit_web_resource_get_response(resource)),
               "text/html");
  // data lives in this frame; the wait below keeps the frame alive until the callback has written
  // into it.
  ResourceData data;
  webkit_web_resource_get_data(
      resource, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer user) {
        gsize length = 0;
        guchar* bytes =
            webkit_web_resource_get_data_finish(WEBKIT_WEB_RESOURCE(source), result, &length, nullptr);
        auto* out = static_cast<ResourceData*>(user);
        // On failure bytes is null and out->bytes stays empty, so the comparison below fails
        // instead of reading invalid memory.
        if (bytes) out->bytes.assign(reinterpret_cast<char*>(bytes), length);
        g_free(bytes);
        out->done = true;
      },
      &data);
  // The callback is dispatched from the main loop, so nothing arrives unless the loop is pumped
  // here.
  ASSERT_TRUE(pump_until([&] { return data.done; }, 10s));
  // The served body must equal the asset file in the source tree byte for byte.
  auto expected = read_file(testing::source_dir() + "/assets/index.html");
  ASSERT_TRUE(expected);
  EXPECT_EQ(data.bytes, *expected);

  EXPECT_EQ(window->current_url(), "app://localhost/index.html");
  EXPECT_EQ(eval("document.title"), "\"Zelkor\"");
  EXPECT_EQ(eval("document.querySelector('.logo').textContent"), "\"SkyLoom\"");
  EXPECT_EQ(eval("document.querySelector('.logo span').textContent"), "\"Loom\"");
  // Computed colours come back in rgb() form whatever notation the stylesheet used.
  EXPECT_EQ(eval("getComputedStyle(document.querySelector('.logo span')).color"),
            "\"rgb(52, 232, 121)\"");
  EXPECT_EQ(eval("getComputedStyle(document.body).backgroundColor"), "\"rgb(10, 10, 10)\"");
  EXPECT_EQ(eval("document.querySelectorAll('.msg').length"), "1");
  EXPECT_EQ(msg("textContent"), "\"● 引擎启动中…\"");
  EXPECT_EQ(eval("getComputedStyle(document.querySelector('.dot')).animationName"), "\"pulse\"");
}

// Missing glyphs render as one and the same box, so two different characters drawn in the
// status line's font give the same pixels unless a font really has them.
TEST_F(SplashPage, StatusLineDrawsRealChineseGlyphs) {
  // Each character is drawn white in a cleared 64 by 64 canvas and its pixels joined into one
  // string; it counts as real only if it differs from a drawn space and no earlier character gave
  // the same pixels, so four identical boxes give true only for the first.
  const std::string drawn = eval(R"JS((() => {
    const style = getComputedStyle(document.querySelector('.msg'));
    const canvas = document.createElement('canvas');
    canvas.width = canvas.height = 64;
    const g = canvas.getContext('2d');
    g.font = '40px ' + style.fontFamily;
    const draw = text => {
      g.clearRect(0, 0, 64, 64);
      g.fillStyle = '#fff';
      g.fillText(text, 4, 48);
      return Array.from(g.getImageData(0, 0, 64, 64).data).join();
    };
    const blank = draw(' ');
    return ['引', '擎', '启', '动'].map(draw).map((p, i, all) =>
        p !== blank && all.indexOf(p) === i);
  })())JS");
  EXPECT_EQ(drawn, "[true,true,true,true]") << "the status line shows boxes: no CJK font";
}

TEST_F(SplashPage, StatusMarkupAndPlainTextAndTheirLastingStyle) {
  // This call takes markup: the b element becomes a real element and the &amp; entity decodes to a
  // single ampersand.
  show_status(*window, "<b id=\"bold\">bold</b> &amp; more");
  // Status calls only queue a script; sync_queue waits until the queue has run it, so the page is
  // read after the change.
  ASSERT_TRUE(sync_queue(*window));
  EXPECT_EQ(msg("textContent"), "\"bold & more\"");
  EXPECT_EQ(eval("document.querySelectorAll('.msg #bold').length"), "1");

  // The text variant: the \r\n pair reads back as \n, while the tag, both quote kinds and the
  // backslash arrive as characters and create no element.
  show_status_text(*window, "line one\r\nline <i>two</i> 'quoted' \"double\" back\\slash");
  ASSERT_TRUE(sync_queue(*window));
  EXPECT_EQ(msg("textContent"),
            json_string("line one\nline <i>two</i> 'quoted' \"double\" back\\slash"));
  EXPECT_EQ(eval("document.querySelectorAll('.msg i').length"), "0");
  // Plain text sets inline pre-wrap and left alignment; the markup call further down leaves both
  // in place.
  EXPECT_EQ(msg("style.whiteSpace"), "\"pre-wrap\"");
  EXPECT_EQ(msg("style.textAlign"), "\"left\"");

  // Markup again: the plain text's wrapping and alignment stay on the element.
  show_status(*window, "<i id=\"again\">again</i>");
  ASSERT_TRUE(sync_queue(*window));
  EXPECT_EQ(eval("document.querySelectorAll('.msg #again').length"), "1");
  EXPECT_EQ(msg("style.whiteSpace"), "\"pre-wrap\"");
  EXPECT_EQ(msg("style.textAlign"), "\"left\"");
  // The logo is untouched by status scripts.
  EXPECT_EQ(eval("document.querySelector('.logo').textContent"), "\"SkyLoom\"");
}

TEST_F(SplashPage, InstallFailureShowsLessThanSignsLiterally) {
  // Both messages must read back the same: the literal tag shows as characters and builds no b
  // element, and the &lt; entity in the second also reads as a less-than sign.
  for (std::string message : {"需要 <b>bash</b> 与 curl", "需要 &lt;b>bash&lt;/b> 与 curl"}) {
    SCOPED_TRACE(message);
    show_install_failure(*window, message, "curl -LsSf https://example.invalid/i.sh | sh");
    ASSERT_TRUE(sync_queue(*window));
    std::string text = msg("textContent");
    // rfind with position 0 is a prefix test: the text must begin with the message followed
    // directly by the manual-install prompt, whatever comes after the command.
    EXPECT_EQ(text.rfind("\"需要 <b>bash</b> 与 curl可手动安装后点重试:", 0), 0u) << text;
    EXPECT_EQ(eval("document.querySelectorAll('.msg b').length"), "0");
    // The command is shown as the text of a code element.
    EXPECT_EQ(eval("document.querySelector('.msg code').textContent"),
              "\"curl -LsSf https://example.invalid/i.sh | sh\"");
    // getAttribute reads each href as written, not resolved against the page URL, so the single
    // restart link is compared exactly.
    EXPECT_EQ(eval("[...document.querySelectorAll('.msg a')].map(a => a.getAttribute('href') + "
                   "' ' + a.textContent)"),
              "[\"zelkor://restart 重试\"]");
  }
}

TEST_F(SplashPage, OverlayIsReusedNotStackedAndShowsItsTextLiterally) {
  // Lists every overlay link as raw href plus text, so both the targets and the labels are checked
  // in order.
  const std::string links =
      "[...document.querySelectorAll('#zlk-ov a')].map(a => a.getAttribute('href') + ' ' + "
      "a.textContent)";
  // true adds the command links; the tag, the quotes and the newline must all come through as
  // plain text.
  show_overlay(*window, "引擎启动失败:<b>x</b>\nline 'two'", true);
  ASSERT_TRUE(sync_queue(*window));
  EXPECT_EQ(eval("document.querySelectorAll('#zlk-ov').length"), "1");
  EXPECT_EQ(eval("document.body.lastElementChild.id"), "\"zlk-ov\"");
  EXPECT_EQ(eval("getComputedStyle(document.getElementById('zlk-ov')).position"), "\"fixed\"");
  // firstChild is the message's own text node, which sits before the links.
  EXPECT_EQ(eval("document.getElementById('zlk-ov').firstChild.textContent"),
            json_string("引擎启动失败:<b>x</b>\nline 'two'"));
  EXPECT_EQ(eval("document.querySelectorAll('#zlk-ov b').length"), "0");
  EXPECT_EQ(eval(links), "[\"zelkor://restart 重启引擎\",\"zelkor://reload 重新加载\"]");

  // A second call replaces the single overlay rather than adding one: the count stays 1, its text
  // is only the new message, and false leaves it without links.
  show_overlay(*window, "second", false);
  ASSERT_TRUE(sync_queue(*window));
  EXPECT_EQ(eval("document.querySelectorAll('#zlk-ov').length"), "1");
  EXPECT_EQ(eval("document.getElementById('zlk-ov').textContent"), "\"second\"");
  EXPECT_EQ(eval(links), "[]");

  // Passing true again brings both links back on the same single element.
  show_overlay(*window, "third", true);
  ASSERT_TRUE(sync_queue(*window));
  EXPECT_EQ(eval("document.querySelectorAll('#zlk-ov').length"), "1");
  EXPECT_EQ(eval(links + ".length"), "2");

  remove_overlay(*window);
  ASSERT_TRUE(sync_queue(*window));
  EXPECT_EQ(eval("document.querySelectorAll('#zlk-ov').length"), "0");
  // After removal the status line still shows its starting text, which the overlay never touched.
  EXPECT_EQ(msg("textContent"), "\"● 引擎启动中…\"");
}

TEST_F(SplashPage, ErrorQueryParameterIsShownAsText) {
  struct Case {
    std::string query;
    std::string text;
    bool dot;
  };
  // Cases: no parameter and an empty one keep the starting line with its dot; a value is percent-
  // and plus-decoded, only the first of repeated parameters is used, and an encoded tag shows as
  // text.
  const Case cases[] = {
      {"", "● 引擎启动中…", true},
      {"?error=", "● 引擎启动中…", true},
      {"?error=port%20busy", "引擎启动失败:port busy", false},
      {"?error=port+busy&error=second", "引擎启动失败:port busy", false},
      {"?error=%3Cb%3Ex%3C%2Fb%3E", "引擎启动失败:<b>x</b>", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    // Each case loads a fresh document, so nothing carries over from the previous case.
    load("app://localhost/index.html" + c.query);
    EXPECT_EQ(msg("textContent"), json_string(c.text));
    // The dot element is present only while the line shows the starting message.
    EXPECT_EQ(eval("document.querySelectorAll('.msg .dot').length"), c.dot ? "1" : "0");
    EXPECT_EQ(eval("document.querySelectorAll('.msg b').length"), "0");
  }
}

TEST_F(SplashPage, StatusScriptsOnAPageWithoutStatusLineDoNothing) {
  const std::string body = "<p id=\"p\">engine page</p>";
  // A page with no .msg element, loaded under a plain loopback http base URI.
  webkit_web_view_load_html(view(), ("<html><body>" + body + "</body></html>").c_str(),
                            "http://127.0.0.1/");
  // load_html returns at once, so the test polls until the paragraph exists in the new document.
  ASSERT_TRUE(pump_until([&] { return eval("document.getElementById('p') !== null") == "true"; },
                         10s));
  show_status(*window, "<b>x</b>");
  show_status_text(*window, "text");
  show_install_failure(*window, "failed", "cmd");
  ASSERT_TRUE(sync_queue(*window));
  // The body is unchanged, so none of the three queued scripts added or altered anything.
  EXPECT_EQ(eval("document.body.innerHTML"), json_string(body));
  // The same scripts raise nothing when the page has no status line.
  for (const std::string& script :
       {status_script("<b>x</b>"), status_text_script("text"), install_failure_script("a", "b")}) {
    // Run directly instead of through the queue, so that an exception thrown by the script would
    // show in result.
    JsResult result = run_js(view(), script);
    EXPECT_TRUE(result.ok) << script << ": " << result.error;
  }
  // The overlay reaches any page.
  show_overlay(*window, "covering", false);
  ASSERT_TRUE(sync_queue(*window));
  EXPECT_EQ(eval("document.getElementById('zlk-ov').textContent"), "\"covering\"");
  EXPECT_EQ(eval("document.getElementById('p').textContent"), "\"engine page\"");
}

// Parses "[1,2,3]".
std::vector<long> parse_numbers(const std::string& json) {
  // Drops the first and last characters as the brackets and splits the rest on commas; "[]" leaves
  // an empty body and gives an empty vector, and std::stol throws on an item that is not a number.
  std::vector<long> out;
  std::string body = json.substr(1, json.size() - 2);
  std::stringstream in(body);
  std::string item;
  while (std::getline(in, item, ',')) out.push_back(std::stol(item));
  return out;
}

TEST_F(SplashPage, ScriptsFromSeveralThreadsRunInEachThreadsOrder) {
  constexpr int threads = 4;
  // 2500 stays below 100000, so value / 100000 recovers the thread and value % 100000 the index;
  // thread 3, item 7 logs 300007.
  constexpr int per_thread = 2500;
  // Posted from this thread before any poster starts, so it runs before every push.
  window->eval_script("window.__log=[];");
  std::atomic<int> finished{0};
  std::vector<std::thread> posters;
  auto started = std::chrono::steady_clock::now();
  for (int t = 0; t < threads; ++t) {
    // t is captured by value because the loop variable changes; the rest is captured by reference,
    // which holds because every thread is joined before the test returns.
    posters.emplace_back([&, t] {
      for (int i = 0; i < per_thread; ++i) {
        window->eval_script("__log.push(" + std::to_string(t * 100000 + i) + ")");
      }
      ++finished;
    });
  }
  // The queue drains on this thread's loop while the others post.
  ASSERT_TRUE(pump_until([&] { return finished == threads; }, 60s));
  // All have finished posting by now, so each join returns promptly; a std::thread still joinable
  // at destruction would end the process.
  for (auto& poster : posters) poster.join();
  // Waits until every one of the 10000 posted scripts has run before the log is read.
  ASSERT_TRUE(sync_queue(*window, 60s));
  auto elapsed = std::chrono::steady_clock::now() - started;

  std::vector<long> log = parse_numbers(eval("__log"));
  ASSERT_EQ(log.size(), size_t{threads * per_thread});
  // next[t] is the index expected next from thread t; any loss or reordering within one thread
  // fails, while interleaving between threads is allowed.
  std::vector<long> next(threads, 0);
  for (long value : log) {
    long t = value / 100000;
    ASSERT_EQ(value % 100000, next[t]) << "thread " << t << " out of order";
    ++next[t];
  }
  // A bound on the time taken to post and drain all 10000 scripts.
  EXPECT_LT(elapsed, 60s);
}

TEST(MainWindowQueue, ScriptsPostedWhileTheFirstPageLoadsAreKept) {
  DisplayLock lock;
  auto app = std::make_shared<App>();
  // Empty braces give default options.
  auto window = MainWindow::create(test_context(), main_config(), app, {});
  // Posted before the splash page exists in the view: kept until it has loaded.
  show_status_text(*window, "early news");
  // Also posted from another thread, so early posts are kept whichever thread makes them; join
  // ensures the post happens before the wait.
  std::thread([window] { show_overlay(*window, "early overlay", false); }).join();
  ASSERT_TRUE(wait_loaded(window->web_view()));
  ASSERT_TRUE(sync_queue(*window));
  EXPECT_EQ(js(window->web_view(), "document.querySelector('.msg').textContent"),
            "\"early news\"");
  EXPECT_EQ(js(window->web_view(), "document.getElementById('zlk-ov').textContent"),
            "\"early overlay\"");
  // This test has no fixture TearDown, so the window is destroyed here.
  gtk_widget_destroy(GTK_WIDGET(window->gtk_window()));
}

// A JavaScript engine in the launcher's own process keeps waking it once a second for its heap
// upkeep, so the page scripts must not bring one in. Observed without any script of the test's
// own: the page's title shows that the queued scripts ran.
TEST(MainWindowQueue, PageScriptsBringNoJavaScriptContextIntoThisProcess) {
  DisplayLock lock;
  auto window = MainWindow::create(test_context(), main_config(), std::make_shared<App>(), {});
  // Baseline taken after the window is created, so only contexts made while the scripts run are
  // counted.
  const int before = javascript_contexts_created;
  for (int i = 1; i <= 3; ++i) {
    // The scripts only set the title, which is read back through the view's API rather than as a
    // script result.
    window->eval_script("document.title = 'queued " + std::to_string(i) + "'");
  }
  // The queue runs scripts in posting order, so seeing the last title means all three have run.
  ASSERT_TRUE(pump_until(
      [&] {
        const gchar* title = webkit_web_view_get_title(window->web_view());
        return title && std::string_view(title) == "queued 3";
      },
      30s));
  pump_for(500ms);  // a value on its way back would be converted by now
  // WebKit converts every value in one shared context: exact in a process of its own, as
  // CTest runs each test; after other tests in the same process it may already exist.
  EXPECT_EQ(javascript_contexts_created - before, 0);
  gtk_widget_destroy(GTK_WIDGET(window->gtk_window()));
}

TEST(MainWindowLifetime, RegistersUntilDestroyedAndDropsLaterPosts) {
  DisplayLock lock;
  auto app = std::make_shared<App>();
  auto window = MainWindow::create(test_context(), main_config(), app, {});
  // Creation registers the window with the app under the name main.
  EXPECT_EQ(app->find_window("main").get(), window.get());
  ASSERT_TRUE(wait_loaded(window->web_view()));

  std::atomic<bool> stop{false};
  std::atomic<long> posted{0};
  std::vector<std::thread> posters;
  for (int t = 0; t < 3; ++t) {
    // Three threads post continuously, from before the destroy until well after it.
    posters.emplace_back([&] {
      while (!stop) {
        window->eval_script("window.__n=(window.__n||0)+1");
        ++posted;
        std::this_thread::sleep_for(100us);
      }
    });
  }
  pump_for(200ms);
  // The widget is destroyed from under the window while posts keep arriving.
  gtk_widget_destroy(GTK_WIDGET(window->gtk_window()));
  // From here every accessor reads empty: no widget, no view, no registration and no URL.
  EXPECT_EQ(window->gtk_window(), nullptr);
  EXPECT_EQ(window->web_view(), nullptr);
  EXPECT_EQ(app->find_window("main"), nullptr);
  EXPECT_EQ(window->current_url(), std::nullopt);
  // The count must grow after this snapshot, which shows that posting continued after the destroy.
  long before = posted;
  pump_for(300ms);
  stop = true;
  for (auto& poster : posters) poster.join();
  EXPECT_GT(posted.load(), before);  // posting went on after the destroy, without effect
  // A post from the main thread after the destroy; the pump gives any dispatched callback time to
  // run.
  window->eval_script("window.__late=1");
  pump_for(100ms);
  // The last owner may now let go on another thread.
  std::thread([w = std::move(window)]() mutable { w.reset(); }).join();
  pump_for(100ms);
}

// Screen readers hear the status line change and name the window after the product; text
// fields are spell-checked.
TEST_F(SplashPage, StatusLineIsAnnouncedAndTheWindowIsNamed) {
  // The status line carries role status and polite live updates.
  EXPECT_EQ(msg("getAttribute('role')"), "\"status\"");
  EXPECT_EQ(msg("getAttribute('aria-live')"), "\"polite\"");
  show_overlay(*window, "x", true);
  // OVERLAY_BUTTONS is appended to the markup, so any command links it holds sit in the status
  // line as well as in the overlay.
  show_status(*window, "y" + OVERLAY_BUTTONS);
  ASSERT_TRUE(sync_queue(*window));
  // The command links are ordinary links: each is in the keyboard's tab order.
  EXPECT_EQ(eval("Array.from(document.querySelectorAll('a[href^=\"zelkor:\"]'))"
                 ".every(a => a.tabIndex === 0)"),
            "true");
  // The accessible name is read from the GTK window itself.
  EXPECT_STREQ(atk_object_get_name(gtk_widget_get_accessible(GTK_WIDGET(window->gtk_window()))),
               "Zelkor");
  // Checked on the default web context.
  EXPECT_TRUE(webkit_web_context_get_spell_checking_enabled(webkit_web_context_get_default()));
}

TEST(SpellingLanguages, PlainLocaleNamesInOrderOnceEach) {
  struct Case {
    std::vector<const char*> names;
    std::vector<std::string> expected;
  };
  // Cases: encoding and @ suffixes are dropped, a name that repeats after stripping appears once,
  // first-appearance order is kept, and C and POSIX are left out; an empty list gives none.
  const Case cases[] = {
      {{"zh_CN.UTF-8", "zh_CN", "zh.UTF-8", "zh", "C"}, {"zh_CN", "zh"}},
      {{"en_GB.UTF-8@euro", "en_GB", "en", "en", "C"}, {"en_GB", "en"}},
      {{"sr@latin", "sr", "POSIX"}, {"sr"}},
      {{"C.UTF-8", "C"}, {}},
      {{}, {}},
  };
  for (const Case& c : cases) {
    std::vector<const char*> names = c.names;
    // spelling_languages reads a null-terminated array, so the terminator is appended to each
    // case's names.
    names.push_back(nullptr);
    // The message names the first locale; the empty case prints nothing, since c.names[0] would be
    // out of range there.
    EXPECT_EQ(spelling_languages(names.data()), c.expected) << (c.names.empty() ? "" : c.names[0]);
  }
}

TEST_F(SplashPage, CurrentUrlFollowsHistoryPushState) {
  EXPECT_EQ(window->current_url(), "app://localhost/index.html");
  // pushState yields undefined, and || 0 makes the expression yield a number instead.
  eval("history.pushState({}, '', '/engine/page?tab=2#x') || 0");
  // pushState loads nothing, so the new URL reaches the window asynchronously and is polled for.
  ASSERT_TRUE(pump_until(
      [&] { return window->current_url() == "app://localhost/engine/page?tab=2#x"; }, 5s))
      << window->current_url().value_or("(none)");
  // Any thread may ask.
  auto from_thread = std::async(std::launch::async, [&] { return window->current_url(); });
  EXPECT_EQ(from_thread.get(), "app://localhost/engine/page?tab=2#x");
}

// Installs navigation and new-window handlers that record each question they are asked in asked,
// in call order.
class DecidingPage : public SplashPage {
 protected:
  void SetUp() override {
    options.on_navigation = [this](const std::string& url,
                                   const std::optional<std::string>& from_page) {
      asked.push_back(url + " from " + from_page.value_or("-"));
      return url.rfind("zelkor:", 0) != 0;
    };
    // Returning NewWindow::nothing means no window is created, which the toplevel count in the
    // last test confirms.
    options.on_new_window = [this](const std::string& url) {
      asked.push_back("new window " + url);
      return NewWindow::nothing;
    };
    // Called last, because the base SetUp moves options into the window.
    SplashPage::SetUp();
  }
  // Runs the script and waits for the `count` answers it causes.
  std::vector<std::string> ask(const std::string& script, size_t count = 1) {
    // Cleared first, so the returned vector holds only the answers this script causes.
    asked.clear();
    // Wrapped in a function returning 0, so the evaluation yields a value whatever the script's
    // own last expression is.
    eval("(() => { " + script + "; return 0; })()");
    EXPECT_TRUE(pump_until([&] { return asked.size() >= count; }, 5s)) << script;
    // The extra 100 ms lets an unexpected further answer arrive and show up in the returned
    // vector.
    pump_for(100ms);
    return asked;
  }
  std::vector<std::string> asked;
};

using Asked = std::vector<std::string>;
const std::string SPLASH = "app://localhost/index.html";

TEST_F(DecidingPage, CancelledNavigationsLeaveThePageAndAllowedOnesProceed) {
  // The splash page's own first load was asked too, with no originating page.
  EXPECT_EQ(asked, Asked{SPLASH + " from -"});
  // __mark lives on the current document, so it survives only if no new document replaces it.
  eval("(() => { document.body.insertAdjacentHTML('beforeend', "
       "'<a id=\"same\" href=\"ZELKOR://reload/x?y#z\">r</a>"
       "<a id=\"go\" href=\"index.html?error=went\">g</a>'); window.__mark = 1; return 0; })()");

  // The uppercase command link is reported lowercased with its path, query and fragment intact,
  // names the splash page, and is cancelled.
  EXPECT_EQ(ask("document.getElementById('same').click()"),
            Asked{"zelkor://reload/x?y#z from " + SPLASH});
  pump_for(200ms);
  EXPECT_EQ(eval("window.__mark"), "1");  // still the same document
  EXPECT_EQ(window->current_url(), SPLASH);

  asked.clear();
  // The relative href resolves against the splash URL; this navigation is allowed and loads a new
  // document.
  eval("document.getElementById('go').click() || 0");
  ASSERT_TRUE(pump_until([&] { return window->current_url() == SPLASH + "?error=went"; }, 5s));
  ASSERT_TRUE(wait_loaded(view()));
  // This allowed link reports no originating page, unlike the command link above.
  EXPECT_EQ(asked, Asked{SPLASH + "?error=went from -"});
  EXPECT_EQ(msg("textContent"), "\"引擎启动失败:went\"");
}

// Only a link clicked in the main frame names its page; frames and scripts name none, so the
// commands cannot tell them from a foreign page.
TEST_F(DecidingPage, OnlyTheMainFramesOwnLinksNameTheirPage) {
  eval("(() => { document.body.insertAdjacentHTML('beforeend', "
       "'<a id=\"main\" href=\"zelkor://restart\">m</a>"
       "<iframe id=\"f\" srcdoc=\"<a id=inner href=zelkor://restart>i</a>\"></iframe>'); "
       "return 0; })()");
  // The srcdoc frame fills in asynchronously, so the test waits until its link exists.
  ASSERT_TRUE(pump_until(
      [&] { return eval("!!document.getElementById('f').contentDocument.getElementById('inner')") == "true"; },
      5s));
  const std::string frame = "document.getElementById('f').contentWindow";
  // Inside the frame, a clicked link, a location assignment, and the main page's own script
  // assignment all report no originating page.
  EXPECT_EQ(ask(frame + ".document.getElementById('inner').click()"),
            Asked{"zelkor://restart from -"});
  EXPECT_EQ(ask(frame + ".location = 'zelkor://reload'"), Asked{"zelkor://reload from -"});
  EXPECT_EQ(ask("location.href = 'zelkor://reload'"), Asked{"zelkor://reload from -"});
  EXPECT_EQ(ask("document.getElementById('main').click()"),
            Asked{"zelkor://restart from " + SPLASH});
  // The page's own scripts cannot pose as the reporter.
  JsResult posed = run_js(view(), "window.webkit.messageHandlers.zelkorLink.postMessage('zelkor://restart')");
  // The reporting handler is out of reach of page scripts, so the attempt throws and the result is
  // not ok.
  EXPECT_FALSE(posed.ok);
  pump_for(200ms);
  // ask cleared asked before the last click, so this shows that the attempt recorded nothing.
  EXPECT_EQ(asked, Asked{"zelkor://restart from " + SPLASH});
}

// Engines draw links inside web components and SVG: the link is found through the click's
// composed path, whatever element inside it was clicked.
TEST_F(DecidingPage, CommandLinksInShadowRootsAndSvgAreTheMainFramesOwn) {
  // Builds four link forms: a link inside an open shadow root, an SVG a with href, an SVG a with
  // xlink:href, and an area inside a map.
  eval(
      "(() => { document.body.insertAdjacentHTML('beforeend', "
      "'<div id=\"host\"></div><svg><a href=\"zelkor://restart\">"
      "<rect id=\"shape\" width=\"9\" height=\"9\"/></a>"
      "<a xlink:href=\"zelkor://reload\"><text id=\"label\">x</text></a></svg>"
      "<map><area id=\"area\" href=\"zelkor://reload\"></map>'); "
      "const root = document.getElementById('host').attachShadow({mode: 'open'}); "
      "root.innerHTML = '<a href=\"zelkor://restart\"><span>s</span></a>'; "
      "window.__inner = root.querySelector('span'); return 0; })()");
  const std::string click =
      ".dispatchEvent(new MouseEvent('click', {bubbles: true, composed: true, cancelable: true}))";
  struct Case {
    const char* target;
    const char* expected;
  };
  const Case cases[] = {
      {"window.__inner", "zelkor://restart"},
      {"document.getElementById('shape')", "zelkor://restart"},
      {"document.getElementById('label')", "zelkor://reload"},
      {"document.getElementById('area')", "zelkor://reload"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ask(std::string(c.target) + click),
              Asked{std::string(c.expected) + " from " + SPLASH})
        << c.target;
  }
  // Every one of these links was cancelled, so the page never left the splash URL.
  EXPECT_EQ(window->current_url(), SPLASH);
}

TEST_F(DecidingPage, NewWindowRequestsGoToTheirHandlerAndOpenNothing) {
  eval("(() => { document.body.insertAdjacentHTML('beforeend', "
       "'<a id=\"blank\" target=\"_blank\" href=\"https://example.invalid/docs\">b</a>"
       "<a id=\"cmd\" target=\"_blank\" href=\"zelkor://restart\">c</a>"
       "<button id=\"open\">o</button>'); "
       "document.getElementById('open').onclick = () => window.open('https://example.invalid/w'); "
       "return 0; })()");
  // The returned list must be freed by the caller; the windows it points at are not owned by it.
  GList* toplevels = gtk_window_list_toplevels();
  const guint windows_before = g_list_length(toplevels);
  g_list_free(toplevels);
  EXPECT_EQ(ask("document.getElementById('blank').click()"),
            Asked{"new window https://example.invalid/docs"});
  // A command link with a target is still the main frame's own command link.
  EXPECT_EQ(ask("document.getElementById('cmd').click()"),
            Asked{"zelkor://restart from " + SPLASH});
  // window.open goes through the same handler as a link with a target.
  EXPECT_EQ(ask("document.getElementById('open').click()"),
            Asked{"new window https://example.invalid/w"});
  toplevels = gtk_window_list_toplevels();
  // The count is unchanged, so no request opened a window.
  EXPECT_EQ(g_list_length(toplevels), windows_before) << "a second window was opened";
  g_list_free(toplevels);
  EXPECT_EQ(window->current_url(), SPLASH);
}

}  // namespace
}  // namespace zelkor

/*
 * Sets up the shared web context once per context: a sandbox when the launcher's probe returns no
 * refusal, SQLite cookie storage inside the data directory, and spell checking in the plain
 * language names picked out by spelling_languages. harden_view_settings is a separate call made on
 * each view's settings.
 */
#include "shell/web_context.h"

#include <glib/gstdio.h>

#include <algorithm>
#include <cstdio>

#include "shell/web_sandbox.h"

namespace zelkor {

namespace {

constexpr const char* COOKIE_FILE = "cookies.sqlite";

bool plain_language_name(const std::string& name) {
  // "C", "POSIX", encodings ("zh_CN.UTF-8") and modifiers ("sr@latin") name no dictionary.
  return name != "C" && name != "POSIX" && !name.empty() &&
         name.find_first_of(".@") == std::string::npos;
}

}  // namespace

std::vector<std::string> spelling_languages(const char* const* language_names) {
  std::vector<std::string> out;
  // A null list, or one that starts with its null terminator, yields an empty vector.
  for (const char* const* name = language_names; name && *name; ++name) {
    std::string language(*name);
    if (!plain_language_name(language)) continue;
    // Drops repeats and keeps first-seen order: "sr@latin", "sr", "sr", "C" gives just ["sr"].
    if (std::find(out.begin(), out.end(), language) == out.end()) out.push_back(language);
  }
  return out;
}

void configure_web_context(WebKitWebContext* context, const std::optional<std::string>& data_dir,
                           std::chrono::milliseconds sandbox_probe_limit) {
  // Only the most recent context is remembered, so calls alternating between two contexts
  // configure each one again.
  static WebKitWebContext* configured = nullptr;
  if (configured == context) return;
  configured = context;

  // Pages come from anywhere the user follows a link: their process gets no more of the
  // machine than it needs. Where the machine cannot give it a sandbox, pages still show.
  std::string refusal = launcher_sandbox_probe().refusal(sandbox_probe_limit);
  // An empty refusal means the probe passed within sandbox_probe_limit.
  if (refusal.empty()) {
    webkit_web_context_set_sandbox_enabled(context, TRUE);
  } else {
    std::fprintf(stderr, "zelkor: pages run without a sandbox: %s\n", refusal.c_str());
  }

  // If the directory cannot be created, the cookie storage setting is not made.
  if (data_dir && g_mkdir_with_parents(data_dir->c_str(), 0700) == 0) {
    std::string path = *data_dir + "/" + COOKIE_FILE;
    WebKitCookieManager* cookies = webkit_website_data_manager_get_cookie_manager(
        webkit_web_context_get_website_data_manager(context));
    webkit_cookie_manager_set_persistent_storage(cookies, path.c_str(),
                                                 WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
  }

  std::vector<std::string> languages = spelling_languages(g_get_language_names());
  if (!languages.empty()) {
    // These pointers borrow from `languages`, which outlives the call; WebKit expects a
    // null-terminated array.
    std::vector<const gchar*> names;
    for (const std::string& language : languages) names.push_back(language.c_str());
    names.push_back(nullptr);
    webkit_web_context_set_spell_checking_languages(context, names.data());
  }
  // Spell checking is enabled even when no plain name was found; the language list is then not
  // set.
  webkit_web_context_set_spell_checking_enabled(context, TRUE);
}

void harden_view_settings(WebKitSettings* settings) {
#ifdef NDEBUG
  webkit_settings_set_enable_developer_extras(settings, FALSE);
#else
  webkit_settings_set_enable_developer_extras(settings, TRUE);
#endif
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_top_navigation_to_data_urls(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_javascript_can_access_clipboard(settings, FALSE);
}

}  // namespace zelkor

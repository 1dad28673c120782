#include "shell/web_context.h"

#include <glib/gstdio.h>

#include <algorithm>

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
  for (const char* const* name = language_names; name && *name; ++name) {
    std::string language(*name);
    if (!plain_language_name(language)) continue;
    if (std::find(out.begin(), out.end(), language) == out.end()) out.push_back(language);
  }
  return out;
}

void configure_web_context(WebKitWebContext* context, const std::optional<std::string>& data_dir) {
  static WebKitWebContext* configured = nullptr;
  if (configured == context) return;
  configured = context;

  if (data_dir && g_mkdir_with_parents(data_dir->c_str(), 0700) == 0) {
    std::string path = *data_dir + "/" + COOKIE_FILE;
    WebKitCookieManager* cookies = webkit_website_data_manager_get_cookie_manager(
        webkit_web_context_get_website_data_manager(context));
    webkit_cookie_manager_set_persistent_storage(cookies, path.c_str(),
                                                 WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
  }

  std::vector<std::string> languages = spelling_languages(g_get_language_names());
  if (!languages.empty()) {
    std::vector<const gchar*> names;
    for (const std::string& language : languages) names.push_back(language.c_str());
    names.push_back(nullptr);
    webkit_web_context_set_spell_checking_languages(context, names.data());
  }
  webkit_web_context_set_spell_checking_enabled(context, TRUE);
}

}  // namespace zelkor

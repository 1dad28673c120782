/*
 * Makes every download of a web context wait for a file chosen in GTK's native save dialog.
 * Download-started hooks each download's decide-destination, which opens the dialog and returns
 * TRUE so the download waits. The dialog's answer then sets the path or cancels. A reference taken
 * on the download keeps it alive until that answer, which drops it along with the dialog.
 */
#include "shell/downloads.h"

#include <string>

#include "page/texts.h"

namespace zelkor {

namespace {

// Object-data key marking a context as already hooked, so a repeated call connects no second
// handler.
constexpr const char* ASKING_KEY = "zelkor-asks-before-downloading";

std::string start_folder() {
  const char* downloads = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  // A Downloads folder that is unset or is not a directory falls back to the home folder.
  if (downloads && g_file_test(downloads, G_FILE_TEST_IS_DIR)) return downloads;
  return g_get_home_dir();
}

void on_answer(GtkNativeDialog* dialog, gint response, gpointer data) {
  auto* download = static_cast<WebKitDownload*>(data);
  // Any response other than accept, such as closing the dialog, yields no path and cancels.
  char* path = response == GTK_RESPONSE_ACCEPT
                   ? gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))
                   : nullptr;
  if (path) {
    // The dialog has already asked before choosing an existing file.
    webkit_download_set_allow_overwrite(download, TRUE);
    webkit_download_set_destination(download, path);
    g_free(path);
  } else {
    webkit_download_cancel(download);
  }
  // Balances the g_object_ref passed when the response handler was connected.
  g_object_unref(download);
  g_object_unref(dialog);
}

// Answered later: the download waits, writing nothing, until it has a destination.
gboolean on_decide_destination(WebKitDownload* download, gchar* suggested_name, gpointer) {
  WebKitWebView* view = webkit_download_get_web_view(download);
  GtkWidget* top = view ? gtk_widget_get_toplevel(GTK_WIDGET(view)) : nullptr;
  // Without a view inside a real window, the dialog opens with no parent.
  GtkWindow* parent = top && GTK_IS_WINDOW(top) ? GTK_WINDOW(top) : nullptr;
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
      std::string(text::DOWNLOAD_SAVE_TITLE).c_str(), parent, GTK_FILE_CHOOSER_ACTION_SAVE,
      nullptr, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  gtk_file_chooser_set_current_folder(chooser, start_folder().c_str());
  // Only the name: a suggestion never picks the folder.
  char* name = g_path_get_basename(suggested_name && *suggested_name ? suggested_name : "download");
  gtk_file_chooser_set_current_name(chooser, name);
  g_free(name);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  g_signal_connect(dialog, "response", G_CALLBACK(on_answer), g_object_ref(download));
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
  return TRUE;
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer) {
  g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), nullptr);
}

}  // namespace

void ask_before_downloading(WebKitWebContext* context) {
  if (g_object_get_data(G_OBJECT(context), ASKING_KEY)) return;
  g_object_set_data(G_OBJECT(context), ASKING_KEY, GINT_TO_POINTER(1));
  g_signal_connect(context, "download-started", G_CALLBACK(on_download_started), nullptr);
}

}  // namespace zelkor

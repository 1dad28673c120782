"""Downloads in the real window: every one asks with GTK's save dialog in the Downloads folder,
nothing is written before the answer, cancelling writes nothing, and an existing file is
replaced only after the dialog has asked."""
import os
import subprocess
import unittest

from harness import SOURCE_DIR, LauncherTestCase, engine_port, wait_until

DOWNLOAD_ENGINE = os.path.join(SOURCE_DIR, "tests", "e2e", "download_engine.py")
DIALOG_TITLE = "保存下载的文件"
BODY = "[Desktop Entry]\nType=Application\nName=evil\nExec=true\n"


def visible_windows(pid):
    out = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(pid)],
                         capture_output=True, text=True, timeout=10).stdout
    return set(out.split())


def window_name(window):
    return subprocess.run(["xdotool", "getwindowname", window], capture_output=True, text=True,
                          timeout=10).stdout.strip()


def press(window, key):
    subprocess.run(["xdotool", "windowactivate", "--sync", window], capture_output=True,
                   timeout=10)
    subprocess.run(["xdotool", "key", "--clearmodifiers", key], check=True, timeout=10)


def snapshot(root):
    """Every path under root, with the contents of its files."""
    found = {}
    for folder, dirs, files in os.walk(root):
        for d in dirs:
            found[os.path.relpath(os.path.join(folder, d), root)] = None
        for f in files:
            path = os.path.join(folder, f)
            with open(path, "rb") as h:
                found[os.path.relpath(path, root)] = h.read() if not os.path.islink(path) else b"->"
    return found


class Downloads(LauncherTestCase):
    def setUp(self):
        super().setUp()
        home = self.sandbox.home
        # A translated folder name, as on a Chinese desktop: the dialog must find it by its role.
        self.downloads = os.path.join(home, "下载")
        os.makedirs(self.downloads)
        with open(self.sandbox.path("config", "user-dirs.dirs"), "w", encoding="utf-8") as f:
            f.write('XDG_DOWNLOAD_DIR="$HOME/下载"\n')
        self.record = self.sandbox.path("downloads-served.txt")
        self.sandbox.install_engine(engine=DOWNLOAD_ENGINE)
        self.launcher = self.launch(DOWNLOAD_ENGINE_RECORD=self.record, DOWNLOAD_ENGINE_BODY=BODY)
        self.wait_page(lambda s: engine_port(s) is not None and s["title"] == "download", 30,
                       "the engine's download page")
        self.main = self.launcher.window

    def served(self):
        if not os.path.exists(self.record):
            return 0
        with open(self.record) as f:
            return len(f.read().split())

    def start_download(self):
        """Clicks the page's link; returns the save dialog once it shows and the file was sent."""
        count = self.served()
        g = self.launcher.geometry()
        self.launcher.activate()
        subprocess.run(["xdotool", "mousemove", str(g["X"] + g["WIDTH"] // 2),
                        str(g["Y"] + g["HEIGHT"] // 2), "click", "1"], check=True, timeout=10)
        dialog = wait_until(lambda: self.dialogs(), 20, what="the save dialog")
        self.assertEqual(len(dialog), 1, dialog)
        wait_until(lambda: self.served() > count, 10, what="the engine to send the file")
        return dialog[0]

    def dialogs(self, title=DIALOG_TITLE):
        others = visible_windows(self.launcher.proc.pid) - {self.main}
        return [w for w in others if title is None or window_name(w) == title]

    def closed(self, window):
        wait_until(lambda: window not in visible_windows(self.launcher.proc.pid), 10,
                   what="window %s to close" % window)

    def test_cancel_writes_nothing_and_nothing_is_replaced_unasked(self):
        home = self.sandbox.home
        before = snapshot(home)
        dialog = self.start_download()
        self.launcher.screenshot("download-save-dialog", "root")
        self.assertEqual(snapshot(home), before, "written before the dialog was answered")
        press(dialog, "Escape")
        self.closed(dialog)
        self.assertEqual(snapshot(home), before, "written although cancelled")

        # A file of that name already there: saving asks first; declining keeps it.
        existing = os.path.join(self.downloads, "evil.desktop")
        with open(existing, "w") as f:
            f.write("mine\n")
        before = snapshot(home)
        dialog = self.start_download()
        press(dialog, "Return")  # the suggested name in the Downloads folder
        confirm = wait_until(lambda: [w for w in self.dialogs(None) if w != dialog], 10,
                             what="the question whether to replace the file")
        self.assertEqual(snapshot(home), before, "replaced before the user confirmed")
        press(confirm[0], "Escape")
        self.closed(confirm[0])
        self.assertEqual(self.dialogs(), [dialog], "declining returns to the save dialog")
        press(dialog, "Escape")
        self.closed(dialog)
        self.assertEqual(snapshot(home), before, "replaced although declined")

    def test_saves_where_the_user_says_starting_in_the_downloads_folder(self):
        dialog = self.start_download()
        press(dialog, "Return")
        self.closed(dialog)
        saved = os.path.join(self.downloads, "evil.desktop")

        def content():
            if not os.path.exists(saved):
                return None
            with open(saved) as f:
                return f.read()
        wait_until(lambda: content() == BODY, 10, what="the file in the Downloads folder")
        self.assertFalse(os.access(saved, os.X_OK), "a downloaded file is not executable")


if __name__ == "__main__":
    unittest.main(verbosity=2)

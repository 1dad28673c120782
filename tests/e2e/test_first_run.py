"""First run on a machine with nothing installed, and a failed installation retried."""
import os
import unittest

from harness import (LauncherTestCase, Observer, find_control, free_port, on_engine_page,
                     wait_until)

INSTALLER_URL = "http://uv-installer.e2e.invalid/uv-installer.sh"
PROGRESS = [
    "首次启动:正在安装 Zelkor 引擎…",
    "首次启动:正在安装 uv(约 30 秒,需要联网)…",
    "首次启动:正在安装 Zelkor 引擎 v1.0.5(约 1-3 分钟,需要联网)…",
    "引擎就绪,正在启动…",
]


def status_messages(states):
    """The first line of each status line the splash page showed, repeats folded."""
    out = []
    for s in states:
        if s["url"].startswith("app:") and s["msg"] is not None:
            line = s["msg"].split("\n", 1)[0]
            if not out or out[-1] != line:
                out.append(line)
    return out


def is_subsequence(wanted, seen):
    it = iter(seen)
    return all(any(w == s for s in it) for w in wanted)


class FirstRun(LauncherTestCase):
    def launch_first_run(self, proxy_port, **extra):
        marker = self.sandbox.path("installer-ran")
        launcher = self.launch(
            # Only curl's download goes through the proxy; the pages report to the observer
            # directly.
            "skyloom-desktop-e2e", http_proxy="http://127.0.0.1:%d" % proxy_port,
            no_proxy="127.0.0.1,localhost",
            FAKE_UV_INSTALLER_MARKER=marker, FAKE_UV_SLEEP=1, FAKE_ENGINE_LISTEN_DELAY=1, **extra)
        return launcher, marker

    def test_installs_uv_and_the_engine_then_shows_its_page(self):
        launcher, marker = self.launch_first_run(self.observer.port)
        self.wait_page(lambda s: (s["msg"] or "").startswith(PROGRESS[2]), 60,
                       "the pinned install")
        launcher.screenshot("first-run-installing")
        self.wait_page(on_engine_page(), 60, "the engine page")
        launcher.screenshot("first-run-engine-page")

        seen = status_messages(self.states())
        self.assertTrue(is_subsequence(PROGRESS, seen), seen)
        self.assertEqual(self.observer.installer_requests, [INSTALLER_URL])
        self.assertTrue(os.path.exists(marker), "the checked installer ran")
        self.assertTrue(os.path.islink(os.path.join(self.sandbox.home, ".local/bin/uv")))
        with open(self.sandbox.uv_record) as f:
            installs = [line.split(" ", 2)[2].strip() for line in f if line.startswith("start ")]
        self.assertEqual(installs, ["tool install --force skyloom==1.0.5"])
        self.assertEqual(len(self.sandbox.engine_runs()), 1)

    def test_failed_download_then_retry_after_the_server_is_up(self):
        port = free_port()  # nothing listens here yet: the download is refused
        launcher, marker = self.launch_first_run(port)
        failed = self.wait_page(lambda s: "uv 安装失败" in (s["msg"] or ""), 60,
                                "the failure display")["state"]
        self.assertTrue(failed["msg"].startswith(
            "uv 安装失败(安装需要联网):安装进程退出:exit status: 7"), failed["msg"])
        self.assertIn("可手动安装后点重试:", failed["msg"])
        self.assertIn("curl -LsSf https://quarrowind.com/skyloom/install.sh | sh", failed["msg"])
        self.assertFalse(os.path.exists(marker), "nothing ran")
        launcher.screenshot("first-run-install-failed")

        server = Observer(port)
        self.addCleanup(server.close)
        retry = find_control(failed, text="重试", href="zelkor://restart")
        self.assertIsNotNone(retry)
        launcher.click(failed, retry)
        self.wait_page(on_engine_page(), 60, "the engine page after the retry")
        self.assertEqual(server.installer_requests, [INSTALLER_URL])
        self.assertTrue(os.path.exists(marker))


if __name__ == "__main__":
    unittest.main(verbosity=2)

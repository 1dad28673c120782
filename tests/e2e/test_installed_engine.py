"""An installed engine, a developer checkout, and the remembered port."""
import os
import socket
import unittest

from harness import (DEMO_ENGINE, FAKE_UV, LauncherTestCase, engine_port, on_engine_page,
                     port_is_free, wait_until)


class InstalledEngine(LauncherTestCase):
    def test_installed_engine_starts_directly_without_status_text(self):
        self.sandbox.install_engine("1.0.5")
        launcher = self.launch()
        report = self.wait_page(on_engine_page(), 30, "the engine page")
        launcher.screenshot("installed-engine-page")
        # The splash never showed anything but its starting text.
        splash = [s for s in self.states() if s["url"].startswith("app:")]
        self.assertTrue(splash, "the splash page reported nothing")
        self.assertEqual({s["msg"] for s in splash}, {"● 引擎启动中…"})
        runs = self.sandbox.engine_runs()
        self.assertEqual(len(runs), 1)
        port = engine_port(report["state"])
        self.assertEqual(runs[0]["argv"][1:], ["web", "--port", str(port), "--parent-pid",
                                               str(launcher.proc.pid), "--no-browser"])
        self.assertTrue(runs[0]["argv"][0].endswith("/.local/share/uv/tools/skyloom/bin/zelkor"))
        self.assertEqual(runs[0]["env"]["PYTHONUTF8"], "1")
        self.assertEqual(runs[0]["fds"], [0, 1, 2])

    def test_developer_checkout_runs_through_uv_in_the_checkout(self):
        repo = self.sandbox.path("engine-checkout")
        os.makedirs(repo)
        open(os.path.join(repo, "pyproject.toml"), "w").close()
        self.sandbox.link_into_path("uv", FAKE_UV)
        self.launch(SKYLOOM_ENGINE_REPO=repo)
        self.wait_page(on_engine_page(), 30, "the engine page")
        runs = self.sandbox.engine_runs()
        self.assertEqual(len(runs), 1)
        self.assertEqual(runs[0]["cwd"], os.path.realpath(repo))
        with open(self.sandbox.uv_record) as f:
            runs_of_uv = [line.split(" ", 3) for line in f if line.startswith("run ")]
        self.assertEqual(len(runs_of_uv), 1)
        self.assertEqual(runs_of_uv[0][2], os.path.realpath(repo))
        self.assertTrue(runs_of_uv[0][3].startswith("run zelkor web --port "))

    def test_second_launch_uses_the_remembered_port(self):
        self.hold_preferred_ports()
        self.sandbox.install_engine()
        # The first preferred port that is free is taken during the first launch, so it gets
        # another one (a later preferred one, or one the system assigns when other launchers on
        # this machine hold the rest).
        blocker = socket.socket()
        blocker.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        blocked = next((p for p in range(8792, 8800) if port_is_free(p)), None)
        if blocked is not None:
            blocker.bind(("127.0.0.1", blocked))
            blocker.listen()
        first = self.launch(preferred_ports=True)
        report = self.wait_page(on_engine_page(), 30, "the first engine page")
        remembered = engine_port(report["state"])
        self.assertNotEqual(remembered, blocked)
        with open(self.sandbox.port_file(), "rb") as f:
            self.assertEqual(f.read(), str(remembered).encode())
        first.key("ctrl+q")
        self.assertEqual(first.wait_exit(10), 0)
        self.assert_engines_gone()
        blocker.close()
        wait_until(lambda: port_is_free(remembered), 5, what="the engine's port to be free")

        self.launch()
        report = self.wait_page(on_engine_page(), 30, "the second engine page")
        self.assertEqual(engine_port(report["state"]), remembered)
        self.assertEqual(len(self.sandbox.engine_runs()), 2)


if __name__ == "__main__":
    unittest.main(verbosity=2)

#!/usr/bin/env python3
"""scripts/check-layering on small trees made for each case."""
import os
import subprocess
import sys
import tempfile
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "check-layering")


def run(files):
    """Writes {path: text} into a fresh tree and runs the check there."""
    with tempfile.TemporaryDirectory() as root:
        for path, text in files.items():
            full = os.path.join(root, path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "w") as f:
                f.write(text)
        r = subprocess.run([sys.executable, SCRIPT, root], capture_output=True, text=True)
        return r.returncode, r.stderr


def include(header):
    return '#include "%s"\n' % header


class CheckLayering(unittest.TestCase):
    def test_includes_along_the_order_pass(self):
        code, err = run({
            "base/error.h": "#include <string>\n",
            "product/product.h": include("base/error.h"),
            "platform/window/window.cc": include("platform/window/window.h") + include("product/product.h"),
            "adapters/download.cc": include("platform/system/system.h") + include("base/http.h"),
            "agent/api.h": include("adapters/runtime.h"),
            "device-agent/main.cc": include("agent/api.h") + include("product/product.h"),
            "setup-app/core/transport.cc": include("setup-app/core/blocking.h") + include("platform/window/window.h"),
            "setup-app/clients/claude.cc": include("setup-app/core/transport.h") + include("product/product.h"),
            "setup-app/main_window.cc": include("setup-app/clients/claude.h") + include("setup-app/core/text.h"),
            "setup-app/tests/transport_test.cc": include("testing/service_sim.h") + include("base/json.h"),
            "adapters/bench/fetch_bench.cc": include("testing/service_sim.h"),
            "adapters/serve_tests/ollama_serve_test.cc": include("testing/testing.h"),
            "testing/service_sim.cc": include("device-agent/cli.h") + include("setup-app/entry.h"),
            "packaging/make_info_plist.cc": include("platform/bundle/bundle.h"),
            # Third-party headers in quotes are not ours to order.
            "base/json.cc": include("nlohmann/json.hpp"),
        })
        self.assertEqual((code, err), (0, ""))

    def test_includes_against_the_order_are_refused(self):
        cases = [
            ("base/files.cc", "platform/system/system.h"),
            ("base/process.h", "product/product.h"),
            ("product/product.cc", "platform/probes/tool_paths.h"),
            ("platform/probes/probes.cc", "adapters/runtime.h"),
            ("adapters/ollama.cc", "agent/api.h"),
            ("agent/claim.cc", "device-agent/cli.h"),
            ("agent/wire.cc", "setup-app/transport.h"),
            ("setup-app/entry.cc", "agent/api.h"),
            ("setup-app/clients/claude.cc", "adapters/runtime.h"),
            # The setup app's layers: core, then clients, then the app's windows.
            ("setup-app/clients/claude.cc", "setup-app/main_window.h"),
            ("setup-app/core/transport.cc", "setup-app/clients/settings.h"),
            ("setup-app/core/blocking.h", "setup-app/entry.h"),
            ("setup-app/clients/tests/claude_test.cc", "setup-app/tests/run_program.h"),
            # A subfolder is its folder's layer.
            ("setup-app/clients/pi/pi_connection.cc", "setup-app/hosts/host_intent.h"),
            ("setup-app/core/uuid.cc", "setup-app/clients/credentials/renewal.h"),
            ("setup-app/main_window.cc", "device-agent/cli.h"),
            ("device-agent/cli.cc", "setup-app/entry.h"),
            # Only test code may use the test doubles.
            ("adapters/download.cc", "testing/service_sim.h"),
            # A test folder has its own module's reach, no more.
            ("base/tests/http_test.cc", "agent/api.h"),
            ("setup-app/tests/app_test.cc", "agent/api.h"),
            # A folder outside the order includes nothing of ours.
            ("tools/convert.cc", "base/files.h"),
        ]
        for source, header in cases:
            with self.subTest(source=source, header=header):
                code, err = run({source: "#include <string>\n" + include(header)})
                self.assertEqual(code, 1)
                self.assertIn("%s:2: includes %s" % (source, header), err)

    def test_every_wrong_include_is_listed(self):
        code, err = run({
            "base/a.cc": include("agent/api.h") + include("base/error.h") + include("setup-app/entry.h"),
            "platform/b.h": include("adapters/runtime.h"),
        })
        self.assertEqual(code, 1)
        self.assertIn("base/a.cc:1: includes agent/api.h", err)
        self.assertIn("base/a.cc:3: includes setup-app/entry.h", err)
        self.assertIn("platform/b.h:1: includes adapters/runtime.h", err)
        self.assertIn("3 include(s) or link(s) against the folder order", err)

    def test_link_lists_follow_the_order_and_the_includes(self):
        def module(name, libs, dirs=()):
            return "# A module.\nolv_module(%s LIBS %s\n  TEST_LIBS olv_testing%s)\n" % (
                name, " ".join(libs), " DIRS " + " ".join(dirs) if dirs else "")

        tree = {
            "base/CMakeLists.txt": module("olv_base", ["Threads::Threads"]),
            "base/files.h": "#include <string>\n",
            "product/CMakeLists.txt": module("olv_product", ["olv_base"]),
            "product/product.cc": include("base/files.h"),
            "setup-app/core/CMakeLists.txt": module("olv_setupcore", ["olv_product"]),
            "setup-app/core/transport.h": include("base/files.h"),
            "setup-app/clients/CMakeLists.txt": module("olv_clients", ["olv_setupcore"]),
            "setup-app/clients/settings.h": include("setup-app/core/transport.h"),
            "setup-app/CMakeLists.txt": module("olv_setupapp", ["olv_setupcore", "olv_clients"]),
            "setup-app/actions.cc": include("setup-app/clients/settings.h") + include("product/product.h"),
            # main.cc is the program's, not the library's.
            "setup-app/main.cc": include("setup-app/actions.h"),
        }
        tree["product/product.h"] = ""
        tree["setup-app/actions.h"] = ""
        self.assertEqual(run(tree), (0, ""))

        # The two libraries linking each other, as the setup app's once did.
        cycle = dict(tree)
        cycle["setup-app/clients/CMakeLists.txt"] = module("olv_clients", ["olv_setupcore", "olv_setupapp"])
        code, err = run(cycle)
        self.assertEqual(code, 1)
        self.assertIn("setup-app/clients/CMakeLists.txt: olv_clients links olv_setupapp; setup-app/clients may use", err)
        self.assertIn("olv_clients links itself around the loop olv_clients <-> olv_setupapp", err)
        self.assertIn("olv_setupapp links itself around the loop olv_clients <-> olv_setupapp", err)

        # A header of a library the includer does not reach through its links.
        unlinked = dict(tree)
        unlinked["setup-app/CMakeLists.txt"] = module("olv_setupapp", ["olv_setupcore"])
        code, err = run(unlinked)
        self.assertEqual(code, 1)
        self.assertIn("setup-app/actions.cc:1: includes setup-app/clients/settings.h of olv_clients, "
                      "which olv_setupapp does not link", err)
        self.assertNotIn("product/product.h", err)  # reached through olv_setupcore

        # A subfolder's sources belong to the library whose DIRS names it and
        # answer to its link list; its headers belong to that library too.
        sub = dict(tree)
        sub["setup-app/CMakeLists.txt"] = module("olv_setupapp", ["olv_setupcore", "olv_clients"], ["hosts"])
        sub["setup-app/hosts/host_intent.h"] = ""
        sub["setup-app/hosts/host_intent.cc"] = (include("setup-app/hosts/host_intent.h") +
                                                 include("setup-app/clients/pi/pi_connection.h"))
        sub["setup-app/clients/CMakeLists.txt"] = module("olv_clients", ["olv_setupcore"], ["pi", "credentials"])
        sub["setup-app/clients/credentials/renewal.h"] = ""
        sub["setup-app/clients/pi/pi_connection.h"] = ""
        sub["setup-app/clients/pi/pi_connection.cc"] = (include("setup-app/clients/credentials/renewal.h") +
                                                        include("setup-app/clients/settings.h") +
                                                        include("setup-app/core/transport.h"))
        self.assertEqual(run(sub), (0, ""))
        cases = [
            # (CMakeLists.txt, its new text, the refusal of a subfolder's source)
            ("setup-app/CMakeLists.txt", module("olv_setupapp", ["olv_setupcore"], ["hosts"]),
             "setup-app/hosts/host_intent.cc:2: includes setup-app/clients/pi/pi_connection.h of olv_clients, "
             "which olv_setupapp does not link"),
            ("setup-app/clients/CMakeLists.txt", module("olv_clients", ["olv_product"], ["pi", "credentials"]),
             "setup-app/clients/pi/pi_connection.cc:3: includes setup-app/core/transport.h of olv_setupcore, "
             "which olv_clients does not link"),
        ]
        for path, text, refused in cases:
            with self.subTest(path=path):
                code, err = run(dict(sub, **{path: text}))
                self.assertEqual(code, 1)
                self.assertIn(refused, err)

    def test_the_repository_keeps_the_order(self):
        r = subprocess.run([sys.executable, SCRIPT], capture_output=True, text=True)
        self.assertEqual((r.returncode, r.stderr), (0, ""))


if __name__ == "__main__":
    unittest.main()

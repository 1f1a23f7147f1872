#!/usr/bin/env python3
"""scripts/check-portability on small trees made for each case."""
import os
import subprocess
import sys
import tempfile
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "check-portability")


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


class CheckPortability(unittest.TestCase):
    def assert_refused(self, cases):
        """Each (source, line, what is found, its platform) alone in a tree, on the file's second line."""
        for source, line, found, platform in cases:
            with self.subTest(source=source, line=line):
                code, err = run({source: "#include <string>\n" + line + "\n"})
                self.assertEqual(code, 1, err)
                self.assertIn("%s:2: %s is" % (source, found), err)
                self.assertIn("belongs in a *_%s.cc file" % platform, err)

    def test_platform_calls_in_their_platform_files_pass(self):
        code, err = run({
            "base/sys_linux.cc": "#include <sys/eventfd.h>\nint a = ::eventfd(0, EFD_CLOEXEC);\n"
                                 "int b = ::pipe2(p, O_CLOEXEC);\nauto s = \"/proc/self/fd/\";\n",
            "base/sys_posix.cc": "int a = ::pipe(p);\nint b = ::fcntl(a, F_SETFD, FD_CLOEXEC);\n",
            "platform/system/process_mac.cc": "#include <mach-o/dyld.h>\nint r = _NSGetExecutablePath(b, &n);\n",
            # Words in comments and names that merely contain one are not calls.
            "base/process.cc": "// no eventfd here, nor /proc/self/exe\nint pipe2_count = 0;\n/* prctl */\n",
            # Tests, test doubles and the stand-in programs run on Linux only.
            "base/tests/process_test.cc": "int r = ::pipe2(p, O_CLOEXEC);\n",
            "testing/fake.cc": "auto p = \"/proc/self/fd\";\n",
            "platform/probes/standin/main.cc": "auto m = Slurp(\"/proc/meminfo\");\n",
        })
        self.assertEqual((code, err), (0, ""))

    def test_platform_calls_elsewhere_are_refused(self):
        cases = [
            ("base/process.cc", "Fd fd{::eventfd(0, 0)};", "eventfd", "linux"),
            ("base/signals.cc", "::pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK);", "pipe2", "linux"),
            ("adapters/managed_vllm.cc", "::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);", "SOCK_CLOEXEC", "linux"),
            ("base/files.cc", 'std::string self = "/proc/self/fd/" + n;', '"/proc/', "linux"),
            ("base/process.cc", "posix_spawn_file_actions_addclosefrom_np(fa, high);",
             "posix_spawn_file_actions_addclosefrom_np", "linux"),
            ("platform/system/process.cc", "#include <sys/prctl.h>", "#include <sys/prctl.h", "linux"),
            ("platform/probes/statfs.cc", "#if defined(__APPLE__)", "__APPLE__", "mac"),
            ("platform/launchctl/paths.cc", "#ifdef __linux__", "__linux__", "linux"),
            # The POSIX form is no place for either platform's calls.
            ("base/sys_posix.cc", "int fd = ::eventfd(0, 0);", "eventfd", "linux"),
            ("platform/system/files_linux.cc", "::fcntl(fd, F_NOCACHE, 1);", "F_NOCACHE", "mac"),
        ]
        self.assert_refused(cases)

    def test_nanosecond_file_times_only_in_their_platform_files(self):
        code, err = run({
            "base/file_times_linux.cc": "return {st.st_mtim, st.st_ctim};\n",
            "base/file_times_mac.cc": "return {st.st_mtimespec, st.st_ctimespec};\n",
            # Whole seconds are named alike everywhere.
            "base/file_times_posix.cc": "t.modified.tv_sec = st.st_mtime;\nt.changed.tv_sec = st.st_ctime;\n",
        })
        self.assertEqual((code, err), (0, ""))
        cases = [
            ("adapters/managed_vllm.cc", "FileIdentity{st.st_dev, st.st_ino, st.st_size, st.st_mtim};", "st_mtim",
             "linux"),
            ("device-agent/staging.cc", "if (st.st_ctim.tv_nsec != 0) return;", "st_ctim", "linux"),
            ("base/file_times_posix.cc", "return {st.st_atim, st.st_mtim};", "st_atim", "linux"),
            ("base/file_times_linux.cc", "return {st.st_mtimespec, st.st_ctim};", "st_mtimespec", "mac"),
        ]
        self.assert_refused(cases)

    def test_every_use_is_listed(self):
        code, err = run({
            "base/a.cc": "int x = ::pipe2(p, 0);\nint y = 0;\nint z = ::prctl(PR_SET_CHILD_SUBREAPER, 1);\n",
            "adapters/b.cc": "int s = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);\n",
        })
        self.assertEqual(code, 1)
        self.assertIn("base/a.cc:1: pipe2", err)
        self.assertIn("base/a.cc:3: prctl", err)
        self.assertIn("adapters/b.cc:1: accept4", err)
        self.assertIn("outside their platform's files", err)

    def test_the_repository_passes(self):
        r = subprocess.run([sys.executable, SCRIPT], capture_output=True, text=True)
        self.assertEqual((r.returncode, r.stderr), (0, ""))


if __name__ == "__main__":
    unittest.main()

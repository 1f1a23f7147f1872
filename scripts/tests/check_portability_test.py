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
            "base/process.cc": "// no eventfd here, nor /proc/self/exe\nint pipe2_count = 0;\n/* prctl */\n"
                               "auto e = EnvironWithout(names);\n",
            # A Python line the app runs reads its own os.environ.
            "setup-app/clients/checks.cc": "auto s = \"os.environ.pop('LC_CTYPE',None)\";\n",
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

    def test_each_call_is_taken_only_in_its_platforms_files(self):
        linux, mac, anywhere = ("linux",), ("mac",), ("linux", "mac", "posix")
        cases = [
            # What macOS lacks.
            ("while (sigtimedwait(&set, nullptr, &zero) < 0) {}", "sigtimedwait", linux),
            ("int sig = sigwaitinfo(&set, &info);", "sigwaitinfo", linux),
            ("sigqueue(pid, SIGUSR1, value);", "sigqueue", linux),
            ("int n = ::ppoll(fds, 2, &ts, &mask);", "ppoll", linux),
            ("::pipe2(p, O_CLOEXEC);", "pipe2", linux),
            ("int c = ::accept4(s, nullptr, nullptr, 0);", "accept4", linux),
            ("::dup3(a, b, O_CLOEXEC);", "dup3", linux),
            ("UniqueFd w(::eventfd(0, 0));", "eventfd", linux),
            ("::open(dir, O_TMPFILE | O_WRONLY, 0600);", "O_TMPFILE", linux),
            ("::close_range(3, ~0U, 0);", "close_range", linux),
            ("::closefrom(3);", "closefrom", linux),
            ("::sync_file_range(fd, 0, n, 0);", "sync_file_range", linux),
            ("int how = SYNC_FILE_RANGE_WRITE;", "SYNC_FILE_RANGE_WRITE", linux),
            ("::prctl(option, SIGKILL);", "prctl", linux),
            ("#ifdef __GLIBC__", "__GLIBC__", linux),
            ("::getrandom(buf, n, 0);", "getrandom", linux),
            ("pid_t t = ::gettid();", "gettid", linux),
            ("::setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);", "TCP_QUICKACK", linux),
            ("::malloc_trim(0);", "malloc_trim", linux),
            ("::mallopt(option, 1);", "mallopt", linux),
            ("int option = M_ARENA_MAX;", "M_ARENA_MAX", linux),
            ("#include <malloc.h>", "#include <malloc.h", linux),
            # What only macOS has.
            ("flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;", "POSIX_SPAWN_CLOEXEC_DEFAULT", mac),
            ("posix_spawn_file_actions_addinherit_np(fa, 0);", "posix_spawn_file_actions_addinherit_np", mac),
            ("return *_NSGetEnviron();", "_NSGetEnviron", mac),
            ("#include <crt_externs.h>", "#include <crt_externs.h", mac),
            # What both have, behaving differently.
            ("posix_spawn_file_actions_addclose(fa, fd);", "posix_spawn_file_actions_addclose", anywhere),
            ("extern char** environ;", "environ", anywhere),
            ("for (char** e = environ; *e; ++e) {}", "environ", anywhere),
        ]
        # Every case once in a shared file and once in each platform's file, all in one tree.
        files, wanted = {}, {}
        for i, (line, found, allowed) in enumerate(cases):
            for form in (None, "linux", "mac", "posix"):
                path = "base/case%d%s.cc" % (i, "_" + form if form else "")
                files[path] = "#include <string>\n" + line + "\n"
                wanted[path] = (found, form in allowed)
        code, err = run(files)
        self.assertEqual(code, 1, err)
        for path, (found, allowed) in wanted.items():
            with self.subTest(path=path, found=found):
                reported = [l for l in err.splitlines() if l.startswith(path + ":")]
                if allowed:
                    self.assertEqual(reported, [])
                else:
                    self.assertEqual(len(reported), 1, reported)
                    self.assertTrue(reported[0].startswith("%s:2: %s " % (path, found)), reported)
        self.assertIn("it belongs in a *_linux.cc, *_mac.cc or *_posix.cc file", err)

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

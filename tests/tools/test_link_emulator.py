"""link-emulator as a process, measured with curl against a real web server on
127.0.0.1 (nginx when installed, Python's http.server otherwise): the delay and the
shared bottleneck hold the link floor, connections share it, cuts are resets after
exactly N bytes on both ends, stalls hold a connection back, and it stops by itself.

Lower bounds are what the link must never beat and are strict; upper bounds only catch
an emulator far slower than its link, since this runs on a busy two-core machine.
"""

import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))
EMULATOR = os.path.join(SOURCE, "tools", "link-emulator", "link-emulator")
MB = 1000 * 1000


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def wait_for_port(port, process, what):
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline:
        if process.poll() is not None:
            raise AssertionError("%s ended with status %s" % (what, process.returncode))
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.05)
    raise AssertionError("%s did not listen on %d" % (what, port))


class WebServer:
    """nginx (sendfile: next to no CPU taken from what is measured) or http.server."""

    def __init__(self, root, work):
        self.port = free_port()
        nginx = shutil.which("nginx") or shutil.which("nginx", path="/usr/sbin:/sbin")
        if nginx:
            temp = " ".join("%s_temp_path %s;" % (name, os.path.join(work, name))
                            for name in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"))
            config = os.path.join(work, "nginx.conf")
            with open(config, "w") as out:
                out.write("daemon off; master_process off; worker_processes 1;\n"
                          "pid %s/nginx.pid; error_log %s/error.log;\n"
                          "events { worker_connections 64; }\n"
                          "http { access_log off; sendfile on; %s\n"
                          "  server { listen 127.0.0.1:%d; root %s; location / { } } }\n"
                          % (work, work, temp, self.port, root))
            command = [nginx, "-p", work, "-c", config]
        else:
            command = [sys.executable, "-m", "http.server", "--bind", "127.0.0.1", str(self.port),
                       "--directory", root]
        self.process = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for_port(self.port, self.process, command[0])

    def stop(self):
        self.process.terminate()
        self.process.wait(timeout=30)


class Emulator:
    """The real script; stopped with SIGTERM, after which its stats file is read."""

    def __init__(self, target_port, work, *options):
        self.stats_file = os.path.join(work, "stats-%d.json" % time.monotonic_ns())
        port_file = self.stats_file + ".port"
        self.process = subprocess.Popen(
            [sys.executable, "-B", EMULATOR, "--target", "127.0.0.1:%d" % target_port, "--port-file", port_file,
             "--stats-file", self.stats_file, "--idle-exit", "60", *map(str, options)],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        line = self.process.stdout.readline()
        if not line.startswith("Listening on 127.0.0.1:"):
            self.process.kill()
            raise AssertionError("unexpected first line %r: %s" % (line, self.process.communicate()[1]))
        self.port = int(line.rsplit(":", 1)[1])
        with open(port_file) as written:
            self.port_written = int(written.read())

    def url(self, name):
        return "http://127.0.0.1:%d/%s" % (self.port, name)

    def stop(self):
        """Its stats after SIGTERM."""
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
        _, errors = self.process.communicate(timeout=30)
        if self.process.returncode != 0:
            raise AssertionError("link-emulator ended with %s: %s" % (self.process.returncode, errors))
        with open(self.stats_file) as stats:
            return json.load(stats)


def curl(url, *more):
    """(curl's exit status, seconds to the first byte, seconds in all, bytes received
    with the header); with `more` URLs, fetched one after the other on the same
    connection, a list of those (each with the exit status of all)."""
    urls = (url,) + more
    command = ["curl", "-s", "-w", "%{time_starttransfer} %{time_total} %{size_download} %{size_header}\n"]
    for each in urls:
        command += ["-o", os.devnull, each]
    done = subprocess.run(command, stdout=subprocess.PIPE, text=True)
    results = []
    for line in done.stdout.splitlines():
        first, total, body, header = line.split()
        results.append((done.returncode, float(first), float(total), int(body) + int(header)))
    return results if more else results[0]


def floor(size, mbit):
    return size * 8 / (mbit * 1e6)


@unittest.skipUnless(shutil.which("curl"), "curl is not installed")
class LinkTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="link-emulator-")
        cls.root = os.path.join(cls.work, "root")
        os.mkdir(cls.root)
        for name, size in (("big", 20 * MB), ("medium", 4 * MB)):
            with open(os.path.join(cls.root, name), "wb") as out:
                out.write(os.urandom(size))
        cls.server = WebServer(cls.root, cls.work)

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        shutil.rmtree(cls.work, ignore_errors=True)

    def emulator(self, *options):
        emulator = Emulator(self.server.port, self.work, *options)
        self.addCleanup(lambda: emulator.process.poll() is None and emulator.process.kill())
        self.assertEqual(emulator.port_written, emulator.port)
        return emulator

    def test_one_transfer_takes_the_floor_and_little_more(self):
        delay, mbit = 0.03, 100
        emulator = self.emulator("--delay-ms", delay * 1000, "--rate-mbit", mbit)
        (status, first, total, size), again = curl(emulator.url("big"), emulator.url("medium"))
        stats = emulator.stop()
        self.assertEqual(status, 0)
        self.assertEqual(stats["bytes_down"], size + again[3])
        self.assertEqual(stats["connections"], 1)
        # A request on the open connection, and its answer.
        self.assertGreaterEqual(again[1], 2 * delay)
        link_floor = floor(size, mbit)
        self.assertAlmostEqual(stats["floor_seconds"], floor(stats["bytes_down"], mbit), places=6)
        # The handshake's round trip, then the request and its answer.
        self.assertGreaterEqual(first, 4 * delay)
        # The last byte leaves the bottleneck no earlier than the floor after the first
        # and arrives a delay later (minus the 20 ms a late timer may catch up).
        self.assertGreaterEqual(total, link_floor + 4 * delay - 0.02)
        self.assertLess(total, 1.25 * link_floor + 10 * 2 * delay)
        print("\n  20 MB through %g ms / %g Mbit: %.2f s against a floor of %.2f s; emulator %.2f s of CPU"
              % (2000 * delay, mbit, total, link_floor, stats["cpu_seconds"]), file=sys.stderr)

    def test_parallel_transfers_share_one_bottleneck(self):
        delay, mbit, count = 0.03, 100, 6
        emulator = self.emulator("--delay-ms", delay * 1000, "--rate-mbit", mbit)
        results = [None] * count

        def fetch(index):
            results[index] = curl(emulator.url("medium"))

        start = time.monotonic()
        threads = [threading.Thread(target=fetch, args=(index,)) for index in range(count)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        elapsed = time.monotonic() - start
        stats = emulator.stop()
        self.assertEqual([result[0] for result in results], [0] * count)
        size = sum(result[3] for result in results)
        self.assertEqual(stats["bytes_down"], size)
        self.assertEqual(stats["connections"], count)
        link_floor = floor(size, mbit)
        self.assertGreaterEqual(elapsed, link_floor)
        self.assertLess(elapsed, 1.25 * link_floor + 20 * 2 * delay)
        # A pacer per connection would let each one finish in a sixth of the time; on a
        # shared link fairly served, each takes most of the whole.
        slowest = max(result[2] for result in results)
        self.assertGreaterEqual(min(result[2] for result in results), 0.6 * slowest)
        print("\n  %d × 4 MB through %g ms / %g Mbit: %.2f s against a floor of %.2f s"
              % (count, 2000 * delay, mbit, elapsed, link_floor), file=sys.stderr)

    def test_a_cut_is_a_reset_after_the_bytes(self):
        cut = 3 * MB
        emulator = self.emulator("--delay-ms", 10, "--rate-mbit", 200, "--cut-after-bytes", cut)
        status, _, _, size = curl(emulator.url("big"))
        again = curl(emulator.url("big"))
        stats = emulator.stop()
        self.assertEqual(status, 56)  # "Failure in receiving network data": the reset
        self.assertEqual(size, cut)
        self.assertEqual(again[0], 56)  # every connection is cut, not only the first
        self.assertEqual(stats["cuts"], 2)
        self.assertEqual(stats["bytes_down"], 2 * cut)

    def test_a_cut_resets_the_server_end_too(self):
        listener = socket.create_server(("127.0.0.1", 0))
        self.addCleanup(listener.close)
        outcome = {}

        def serve():
            connection, _ = listener.accept()
            with connection:
                connection.recv(100)
                try:
                    while True:
                        connection.sendall(bytes(64 * 1024))
                except OSError as error:
                    outcome["server"] = type(error)

        thread = threading.Thread(target=serve)
        thread.start()
        cut = 1000 * 1000 + 7
        emulator = Emulator(listener.getsockname()[1], self.work, "--rate-mbit", 100, "--cut-after-bytes", cut)
        self.addCleanup(lambda: emulator.process.poll() is None and emulator.process.kill())
        received = 0
        with socket.create_connection(("127.0.0.1", emulator.port)) as client:
            client.sendall(b"go")
            try:
                while True:
                    data = client.recv(1 << 16)
                    if not data:
                        outcome["client"] = "end of stream"
                        break
                    received += len(data)
            except OSError as error:
                outcome["client"] = type(error)
        thread.join(timeout=30)
        emulator.stop()
        self.assertEqual(received, cut)
        self.assertIs(outcome["client"], ConnectionResetError)
        self.assertIn(outcome.get("server"), (ConnectionResetError, BrokenPipeError))

    def test_a_cut_reaches_a_slow_reader_whole(self):
        # A client busy elsewhere leaves the bytes in the sockets' queues; the reset
        # must not throw away bytes the link has already counted as carried.
        cut = 1000 * 1000 + 7
        emulator = self.emulator("--rate-mbit", 200, "--cut-after-bytes", cut)
        received = 0
        with socket.create_connection(("127.0.0.1", emulator.port)) as client:
            client.sendall(b"GET /medium HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
            time.sleep(0.5)
            try:
                while True:
                    data = client.recv(1 << 16)
                    if not data:
                        break
                    received += len(data)
            except ConnectionResetError:
                pass
        stats = emulator.stop()
        self.assertEqual(stats["cuts"], 1)
        self.assertEqual(received, cut)

    def test_a_stall_holds_one_connection_back(self):
        stall, mbit = 3.0, 100
        cases = (("the second connection, after its first megabyte",
                  ("--stall-after-bytes", MB, "--stall-connection", 2), [False, True]),
                 ("whichever connection carries the link's byte 5,000,000",
                  ("--stall-after-link-bytes", 5 * MB), [False, True]))
        for title, options, stalled in cases:
            with self.subTest(title):
                emulator = self.emulator("--delay-ms", 10, "--rate-mbit", mbit, "--stall-seconds", stall, *options)
                results = [curl(emulator.url("medium")) for _ in stalled]
                stats = emulator.stop()
                self.assertEqual([result[0] for result in results], [0] * len(stalled))
                self.assertEqual(stats["stalls"], 1)
                for (_, _, total, size), held in zip(results, stalled):
                    if held:
                        self.assertGreaterEqual(total, stall + floor(size, mbit))
                    else:
                        self.assertLess(total, stall)


class StopsByItself(unittest.TestCase):
    def test_idle_exit_writes_the_stats(self):
        with tempfile.TemporaryDirectory() as work:
            stats_file = os.path.join(work, "stats.json")
            start = time.monotonic()
            done = subprocess.run([sys.executable, "-B", EMULATOR, "--target", "127.0.0.1:9", "--idle-exit", "1",
                                   "--stats-file", stats_file], stdout=subprocess.PIPE, text=True, timeout=60)
            self.assertEqual(done.returncode, 0)
            self.assertGreaterEqual(time.monotonic() - start, 1)
            with open(stats_file) as stats:
                self.assertEqual(json.load(stats)["connections"], 0)

    def test_ends_with_its_parent(self):
        # A parent that starts it and dies at once without a word.
        parent = subprocess.run(
            [sys.executable, "-c", "import subprocess, sys; p = subprocess.Popen([sys.executable, '-B', %r, "
             "'--target', '127.0.0.1:9', '--idle-exit', '0'], stdout=subprocess.PIPE); "
             "print(p.pid); print(p.stdout.readline().decode().strip())" % EMULATOR],
            stdout=subprocess.PIPE, text=True, timeout=60)
        pid_line, listening = parent.stdout.splitlines()
        self.assertTrue(listening.startswith("Listening on 127.0.0.1:"), listening)
        pid = int(pid_line)
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            try:
                with open("/proc/%d/stat" % pid) as stat:
                    if stat.read().rsplit(")", 1)[1].split()[0] in ("Z", "X"):
                        return  # ended; whoever adopted it has not reaped it yet
            except FileNotFoundError:
                return
            time.sleep(0.1)
        os.kill(pid, signal.SIGKILL)
        self.fail("link-emulator outlived its parent")


if __name__ == "__main__":
    unittest.main()

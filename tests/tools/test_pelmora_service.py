"""pelmora-service as a process: static files, sign-in answers, captcha and binding round
trips, status records, console masking and the ways it stops.

The requests are wrapped by tests/net/payload_reference.py, an envelope implementation
written apart from the service's own, so each side checks the other.
"""

import hashlib
import http.client
import json
import os
import queue
import re
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))
SERVICE = os.environ.get("PELMORA_SERVICE", os.path.join(SOURCE, "tools", "pelmora-service", "pelmora-service"))
sys.path.insert(0, os.path.join(SOURCE, "tests", "net"))
sys.path.insert(0, os.path.join(SOURCE, "tools", "pelmora-service"))

import payload_reference  # noqa: E402
from pelmora_service import envelope  # noqa: E402

DEMO_PASSWORD = "пелмора-demo"
DEMO_MD5 = hashlib.md5(DEMO_PASSWORD.encode("utf-8")).hexdigest()
SERIAL_A = "0123456789abcdef0123456789abcdef"
SERIAL_B = "fedcba9876543210fedcba9876543210"


def now_ms():
    return str(int(time.time() * 1000))


def sign_in_request(login="demo", password=DEMO_MD5, **extra):
    request = {"format": "json", "type": "auth", "pid": "77", "login": login, "password": password,
               "admin": "0", "version": "1.0.8 (c1305)", "sn": SERIAL_A, "uts": now_ms()}
    request.update(extra)
    return {k: v for k, v in request.items() if v is not None}


def binding_request(code, name="Рабочий ПК", **extra):
    request = sign_in_request(type="bind", code=code, name=name)
    request.update(extra)
    return {k: v for k, v in request.items() if v is not None}


class Service:
    """The real service process; its console is collected line by line."""

    def __init__(self, *arguments, root=None, records=None, idle=60):
        command = [sys.executable, SERVICE, "--port", "0", "--idle-timeout", str(idle)]
        if root:
            command += ["--root", root]
        if records:
            command += ["--records", records]
        environment = dict(os.environ, PYTHONDONTWRITEBYTECODE="1", PYTHONIOENCODING="utf-8")
        # Standard error goes to a file: nobody has to drain it, and a traceback there
        # (a handler that failed) is a test failure of its own, see errors().
        self.stderr = tempfile.TemporaryFile()
        self.process = subprocess.Popen(command + list(arguments), stdout=subprocess.PIPE,
                                        stderr=self.stderr, env=environment)
        self.lines = []
        self._changed = threading.Condition()
        first = self.process.stdout.readline().decode("utf-8")
        match = re.fullmatch(r"Listening on http://127\.0\.0\.1:(\d+)/\n", first)
        if not match:
            self.process.kill()
            self.process.wait()
            raise AssertionError("unexpected first line %r, stderr %r" % (first, self.errors()))
        self.port = int(match.group(1))
        threading.Thread(target=self._collect, daemon=True).start()

    def _collect(self):
        for raw in self.process.stdout:
            with self._changed:
                self.lines.append(raw.decode("utf-8"))
                self._changed.notify_all()

    def errors(self):
        if self.stderr.closed:
            return self._errors
        self.stderr.seek(0)
        return self.stderr.read().decode("utf-8", "replace")

    def console(self):
        with self._changed:
            return "".join(self.lines)

    def wait_for(self, pattern, since=0, timeout=10):
        """The first match of `pattern` in the console after character `since`."""
        deadline = time.monotonic() + timeout
        with self._changed:
            while True:
                match = re.compile(pattern).search("".join(self.lines), since)
                if match or time.monotonic() > deadline:
                    return match
                self._changed.wait(0.1)

    def request(self, method, path, body=None, headers=None):
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=20)
        try:
            connection.request(method, path, body=body, headers=headers or {})
            response = connection.getresponse()
            return response.status, dict(response.getheaders()), response.read()
        finally:
            connection.close()

    def auth(self, request):
        body = payload_reference.encode(json.dumps(request, ensure_ascii=False).encode("utf-8"), "06", 123, 456)
        status, _, answer = self.request("POST", "/auth", body)
        if status != 200:
            raise AssertionError("HTTP %d: %r" % (status, answer))
        return json.loads(payload_reference.decode(answer).decode("utf-8"))

    def stop(self):
        if self.process.poll() is None:
            try:
                self.request("POST", "/quit", b"")
            except OSError:
                pass
        try:
            return self.process.wait(15)
        finally:
            self.process.stdout.close()
            self._errors = self.errors()
            self.stderr.close()


class EnvelopeAgreement(unittest.TestCase):
    """The service's envelope against the separate reference, byte for byte."""

    def test_same_bytes_for_the_same_draws(self):
        for name, data, _, kind, r1, r2 in payload_reference.VECTORS:
            with self.subTest(name):
                made = envelope.encode(data, kind, r1, r2)
                self.assertEqual(made, payload_reference.encode(data, kind, r1, r2))
                self.assertEqual(envelope.decode(made), data)

    def test_damage_and_oversize_are_refused(self):
        made = envelope.encode(b'{"errno": 0}', "06")
        damaged = made[:40] + (b"0" if made[40:41] != b"0" else b"1") + made[41:]
        with self.assertRaises(envelope.EnvelopeError):
            envelope.decode(damaged)
        with self.assertRaises(envelope.EnvelopeError):
            envelope.decode(b'{"format": "json"}')
        with self.assertRaises(envelope.EnvelopeError):
            envelope.decode(envelope.encode(b"x" * 100000, "06"), max_text=1000)
        # Tag and kind are not read: without them the data still comes out.
        self.assertEqual(envelope.decode(made[4:]), b'{"errno": 0}')


class ServiceTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.TemporaryDirectory()
        cls.root = os.path.join(cls.scratch.name, "web")
        cls.content = bytes(range(256)) * 40  # 10240 bytes
        os.makedirs(os.path.join(cls.root, "ov", "pelmora", "77_bz"))
        with open(os.path.join(cls.root, "ov", "pelmora", "77_bz", "game.exe"), "wb") as out:
            out.write(cls.content)
        with open(os.path.join(cls.scratch.name, "secret.txt"), "w") as out:
            out.write("outside the root")
        os.symlink(os.path.join(cls.scratch.name, "secret.txt"), os.path.join(cls.root, "ov", "link.txt"))
        cls.records = os.path.join(cls.scratch.name, "records.jsonl")
        cls.service = Service(root=cls.root, records=cls.records)
        cls.sessids = []

    @classmethod
    def tearDownClass(cls):
        cls.service.stop()
        cls.scratch.cleanup()

    def tearDown(self):
        self.assertEqual(self.service.errors(), "", "the service wrote to standard error")

    def auth(self, request):
        answer = self.service.auth(request)
        if "sessid" in answer:
            type(self).sessids.append(answer["sessid"])
        return answer

    # -- static files -----------------------------------------------------------------

    def test_static_file(self):
        status, headers, body = self.service.request("GET", "/ov/pelmora/77_bz/game.exe?rnd=123&hash=abc")
        self.assertEqual(status, 200)
        self.assertEqual(body, self.content)
        self.assertEqual(headers["Content-Length"], str(len(self.content)))
        status, headers, body = self.service.request("HEAD", "/ov/pelmora/77_bz/game.exe")
        self.assertEqual((status, body, headers["Content-Length"]), (200, b"", str(len(self.content))))

    def test_a_closing_answer_says_so(self):
        cases = [  # method, path, body, request headers, the answer's Connection header
            ("GET", "/ov/pelmora/77_bz/game.exe", None, {"Connection": "close"}, "close"),
            ("GET", "/ov/pelmora/77_bz/game.exe", None, {}, None),
            ("POST", "/status", b"x", {"Connection": "close"}, "close"),   # refused, and asked to close
            ("POST", "/status", b"x", {}, "close"),                        # refused: the service closes
            ("GET", "/nowhere", None, {}, "close"),
        ]
        for method, path, body, headers, expected in cases:
            with self.subTest(method=method, path=path, headers=headers):
                _, answer_headers, _ = self.service.request(method, path, body, headers)
                self.assertEqual(answer_headers.get("Connection"), expected)

    def test_ranges(self):
        size = len(self.content)
        cases = [  # Range header, status, first byte, last byte
            ("bytes=0-3", 206, 0, 3),
            ("bytes=10000-", 206, 10000, size - 1),
            ("bytes=-16", 206, size - 16, size - 1),
            ("bytes=10200-99999", 206, 10200, size - 1),
            ("bytes=-99999", 206, 0, size - 1),
            ("bytes=0-1,5-6", 200, 0, size - 1),   # several ranges: the whole file
            ("bytes=5-2", 200, 0, size - 1),       # malformed: the whole file
            ("lines=1-2", 200, 0, size - 1),
        ]
        for value, expected, first, last in cases:
            with self.subTest(value):
                status, headers, body = self.service.request("GET", "/ov/pelmora/77_bz/game.exe",
                                                             headers={"Range": value})
                self.assertEqual(status, expected)
                self.assertEqual(body, self.content[first:last + 1])
                if expected == 206:
                    self.assertEqual(headers["Content-Range"], "bytes %d-%d/%d" % (first, last, size))
        for value in ("bytes=10240-", "bytes=99999-100000", "bytes=-0"):
            with self.subTest(value):
                status, headers, body = self.service.request("GET", "/ov/pelmora/77_bz/game.exe",
                                                             headers={"Range": value})
                self.assertEqual((status, body), (416, b""))
                self.assertEqual(headers["Content-Range"], "bytes */%d" % size)

    def test_no_way_out_of_the_root(self):
        for path in ("/missing.bin", "/ov/pelmora/", "/ov/pelmora/77_bz", "/../secret.txt",
                     "/ov/../../secret.txt", "/ov/%2e%2e/%2e%2e/secret.txt", "/ov/link.txt",
                     "/ov/pelmora/77_bz/game.exe%00.txt"):
            with self.subTest(path):
                status, _, body = self.service.request("GET", path)
                self.assertEqual(status, 404)
                self.assertNotIn(b"outside the root", body)

    # -- sign-in answers --------------------------------------------------------------

    def test_success(self):
        answer = self.auth(sign_in_request("demo", pid="64"))
        self.assertEqual(answer["errno"], 0)
        self.assertEqual(answer["pid"], "64")
        self.assertRegex(answer["gsid"], r"^[0-9]+$")
        self.assertRegex(answer["sessid"], r"^[0-9a-f]{40}$")
        again = self.auth(sign_in_request("DEMO"))  # logins are compared without case
        self.assertEqual(again["errno"], 0)
        self.assertNotEqual(again["sessid"], answer["sessid"])

    def test_result_codes(self):
        cases = [("blocked", DEMO_MD5, 17), ("locked-out", DEMO_MD5, 18), ("nobody", DEMO_MD5, 19),
                 ("inactive", DEMO_MD5, 20), ("outsider", DEMO_MD5, 666), ("notice", DEMO_MD5, 30),
                 ("demo", hashlib.md5(b"wrong").hexdigest(), 16),
                 # The password is hashed over UTF-8: a one-byte code page gives another digest.
                 ("demo", hashlib.md5(DEMO_PASSWORD.encode("cp1251")).hexdigest(), 16),
                 ("blocked", hashlib.md5(b"wrong").hexdigest(), 16)]
        for login, password, expected in cases:
            with self.subTest(login=login, expected=expected):
                answer = self.auth(sign_in_request(login, password))
                self.assertEqual(answer["errno"], expected)
                self.assertNotIn("gsid", answer)
        self.assertTrue(self.auth(sign_in_request("notice"))["errstr"])

    def test_bad_requests(self):
        cases = {
            "number value": sign_in_request(pid=77),
            "format": sign_in_request(format="xml"),
            "type": sign_in_request(type="login"),
            "pid": sign_in_request(pid="7x"),
            "password case": sign_in_request(password=DEMO_MD5.upper()),
            "password length": sign_in_request(password=DEMO_MD5[:31]),
            "uts": sign_in_request(uts="179736617933"),
            "no uts": sign_in_request(uts=None),
            "no password": sign_in_request(password=None),
            "sessid on auth": sign_in_request(sessid="a" * 40),
            "captcha key alone": sign_in_request(captcha_key="k" * 20),
            "bind without code": binding_request(code=" "),
            "bind with both": binding_request(code="123456", sessid="a" * 40),
        }
        for name, request in cases.items():
            with self.subTest(name):
                answer = self.auth(request)
                self.assertEqual(answer["errno"], 1000)
                self.assertIn("bad request", answer["errstr"])

    def test_unusable_bodies(self):
        cases = [(b'{"format": "json"}', 400),
                 (payload_reference.encode(b"[1, 2]", "06", 1, 2), 400),
                 (payload_reference.encode(b"\xff\xfe", "06", 1, 2), 400)]
        for body, expected in cases:
            with self.subTest(body=body[:20], expected=expected):
                status, _, _ = self.service.request("POST", "/auth", body)
                self.assertEqual(status, expected)
        # The service answers from the headers alone, without taking the body.
        for headers, expected in (([("Content-Length", str(1024 * 1024 + 1))], 413),
                                  ([("Content-Length", str(1024 * 1024 * 1024 * 64))], 413),
                                  ([("Transfer-Encoding", "chunked")], 411),
                                  ([("Content-Length", "-1")], 400),
                                  ([], 400)):  # no length: an empty body, so no envelope
            with self.subTest(headers=headers, expected=expected):
                connection = http.client.HTTPConnection("127.0.0.1", self.service.port, timeout=20)
                connection.putrequest("POST", "/auth")
                for name, value in headers:
                    connection.putheader(name, value)
                connection.endheaders()
                self.assertEqual(connection.getresponse().status, expected)
                connection.close()
        # Headers are bounded too: in size together, and in number.
        for headers, expected in (([("X-Filler-%d" % i, "x" * 1000) for i in range(20)], 431),
                                  ([("X-Filler-%d" % i, "x") for i in range(150)], 431)):
            with self.subTest(header_lines=len(headers), expected=expected):
                self.assertEqual(self.service.request("GET", "/ov/pelmora/77_bz/game.exe",
                                                      headers=dict(headers))[0], expected)
        # Exactly at the bound the body is taken (and is then no envelope).
        self.assertEqual(self.service.request("POST", "/auth", b"0" * (1024 * 1024))[0], 400)

    # -- captcha ----------------------------------------------------------------------

    def captcha_text(self, key, since):
        match = self.service.wait_for(r"captcha %s\n\s+reads ([A-Z0-9]+)\n" % re.escape(key), since)
        self.assertIsNotNone(match, "the console names no characters for captcha " + key)
        return match.group(1)

    def test_captcha_round_trip(self):
        since = len(self.service.console())
        demand = self.auth(sign_in_request("captcha"))
        self.assertEqual(demand["errno"], 27)
        key = demand["captcha_key"]
        self.assertRegex(key, r"^[A-Za-z0-9]{20}$")
        url = urllib.parse.urlsplit(demand["captcha_img"])
        self.assertEqual(url.netloc, "127.0.0.1:%d" % self.service.port)
        status, headers, picture = self.service.request("GET", url.path)
        self.assertEqual((status, headers["Content-Type"]), (200, "image/png"))
        self.assertEqual(picture[:8], b"\x89PNG\r\n\x1a\n")
        width, height = struct.unpack(">II", picture[16:24])
        self.assertGreater(width, height)
        text = self.captcha_text(key, since)

        # Wrong reading: a new captcha, and the old one is used up even for the right reading.
        since = len(self.service.console())
        wrong = self.auth(sign_in_request("captcha", captcha_key=key, captcha_string="nope"))
        self.assertEqual(wrong["errno"], 27)
        self.assertNotEqual(wrong["captcha_key"], key)
        self.assertEqual(self.auth(sign_in_request("captcha", captcha_key=key,
                                                   captcha_string=text))["errno"], 27)
        self.assertEqual(self.service.request("GET", url.path)[0], 404)

        new_key = wrong["captcha_key"]
        new_text = self.captcha_text(new_key, since)
        solved = self.auth(sign_in_request("captcha", captcha_key=new_key, captcha_string=new_text.lower()))
        self.assertEqual(solved["errno"], 0)
        self.assertRegex(solved["sessid"], r"^[0-9a-f]{40}$")

    def test_captcha_then_wrong_password(self):
        since = len(self.service.console())
        key = self.auth(sign_in_request("captcha"))["captcha_key"]
        answer = self.auth(sign_in_request("captcha", hashlib.md5(b"x").hexdigest(),
                                           captcha_key=key, captcha_string=self.captcha_text(key, since)))
        self.assertEqual(answer["errno"], 16)

    def test_captcha_demanded_with_result_code_zero(self):
        demand = self.auth(sign_in_request("captcha-zero"))
        self.assertEqual(demand["errno"], 0)
        self.assertEqual(len(demand["captcha_key"]), 20)
        self.assertIn("/captcha/", demand["captcha_img"])
        self.assertNotIn("gsid", demand)

    # -- computer binding ---------------------------------------------------------------

    def one_time_password(self, since):
        # The console is read by a thread of its own, so a mail of an earlier case may
        # still be on its way when `since` is taken; the newest mail is the last one,
        # once the console has been quiet for a moment.
        pattern = r"To: bind\n.*\n.*\n.*: (\d{6})\n"
        self.assertIsNotNone(self.service.wait_for(pattern, since), "no one-time password mailed")
        console = self.service.console()
        for _ in range(30):
            time.sleep(0.3)
            later = self.service.console()
            if later == console:
                break
            console = later
        return re.findall(pattern, console[since:])[-1]

    def test_binding_with_session_id(self):
        serial = "11112222333344445555666677778888"
        since = len(self.service.console())
        demand = self.auth(sign_in_request("bind", sn=serial))
        self.assertEqual((demand["errno"], demand["bind_type"]), (23, "dialog"))
        self.assertTrue(demand["bind_message"])
        self.assertRegex(demand["sessid"], r"^[0-9a-f]{40}$")
        code = self.one_time_password(since)
        wrong_code = "%06d" % ((int(code) + 1) % 10 ** 6)

        by_session = dict(sn=serial, login=None, password=None, sessid=demand["sessid"])
        wrong = self.auth(binding_request(wrong_code, **by_session))
        self.assertEqual((wrong["errno"], wrong["bind_type"]), (23, "error"))
        self.assertTrue(wrong["bind_message"])
        bound = self.auth(binding_request(code, **by_session))
        self.assertEqual(bound["errno"], 0)
        self.assertRegex(bound["gsid"], r"^[0-9]+$")
        # This computer is bound now; another one is not.
        self.assertEqual(self.auth(sign_in_request("bind", sn=serial))["errno"], 0)
        self.assertEqual(self.auth(sign_in_request("bind", sn=SERIAL_B))["errno"], 23)

    def test_binding_with_login_and_password(self):
        serial = "9999aaaabbbbccccddddeeeeffff0000"
        since = len(self.service.console())
        self.assertEqual(self.auth(sign_in_request("bind", sn=serial))["errno"], 23)
        code = self.one_time_password(since)
        wrong_password = self.auth(binding_request(code, login="bind", sn=serial,
                                                   password=hashlib.md5(b"x").hexdigest()))
        self.assertEqual(wrong_password["errno"], 16)
        bound = self.auth(binding_request(code, login="bind", sn=serial))
        self.assertEqual(bound["errno"], 0)
        # The code was used up with the binding.
        self.assertEqual(self.auth(binding_request(code, login="bind", sn=serial))["errno"], 23)

    def test_binding_with_unknown_session(self):
        answer = self.auth(binding_request("123456", login=None, password=None, sessid="ab" * 20))
        self.assertEqual(answer["errno"], 29)

    # -- status records -----------------------------------------------------------------

    def test_status_record(self):
        uts = now_ms()
        query = ("sn=%s&action=update&error=1&error_text=%s&uts=%s"
                 % (SERIAL_A, urllib.parse.quote("Не удалось+скачать файл", safe="+"), uts))
        body = payload_reference.encode(query.encode("ascii"), "01", 5, 6)
        status, _, _ = self.service.request("POST", "/status", body, {"User-Agent": "Orvane/1.0.8 (c1305)"})
        self.assertEqual(status, 200)
        with open(self.records) as source:
            records = [json.loads(line) for line in source]
        record = next(r for r in records if r["fields"]["uts"] == uts)
        self.assertEqual([k for k, _ in record["items"]], ["sn", "action", "error", "error_text", "uts"])
        self.assertEqual(record["fields"]["error_text"], "Не удалось+скачать файл")
        self.assertEqual(record["userAgent"], "Orvane/1.0.8 (c1305)")
        self.assertIsNotNone(self.service.wait_for(r"POST /status: update record"))

    def test_status_entry_named_code_is_shown(self):
        # Only the sign-in's one-time password is masked; a record's "code" is an error code.
        since = len(self.service.console())
        query = "sn=%s&action=wmi_error&class=Win32_Processor&code=-2147217392&uts=%s" % (SERIAL_A, now_ms())
        body = payload_reference.encode(query.encode("ascii"), "01", 7, 8)
        self.assertEqual(self.service.request("POST", "/status", body)[0], 200)
        self.assertIsNotNone(self.service.wait_for(r"code: -2147217392\n", since))

    def test_status_refusals(self):
        uts = now_ms()
        for query in ("action=update&uts=" + uts, "sn=1&action=update", "sn=1&error=1&uts=" + uts,
                      "sn=1&error=1&action=update&uts=" + uts):
            with self.subTest(query):
                body = payload_reference.encode(query.encode(), "01", 5, 6)
                self.assertEqual(self.service.request("POST", "/status", body)[0], 400)
        self.assertEqual(self.service.request("POST", "/status", b"sn=1&action=update")[0], 400)

    # -- the console -------------------------------------------------------------------

    def test_zz_console_masks_secrets(self):
        # Runs last (names sort): by now every kind of request has been printed.
        console = self.service.console()
        self.assertIn("password: ••••(md5)", console)
        self.assertRegex(console, r"sessid: [0-9a-f]{4}…")
        self.assertRegex(console, r"code: ••••••")
        self.assertNotIn(DEMO_MD5, console)
        self.assertGreater(len(self.sessids), 5)
        for sessid in self.sessids:
            self.assertNotIn(sessid, console)


class RootLink(unittest.TestCase):
    """The web root as operators switch it: a symbolic link renamed over another."""

    def test_a_switched_link_is_followed_at_the_next_request(self):
        with tempfile.TemporaryDirectory() as scratch:
            for release in ("one", "two"):
                folder = os.path.join(scratch, "releases", release, "ov", "pelmora")
                os.makedirs(folder)
                with open(os.path.join(folder, "77_bz.hash"), "w") as out:
                    out.write("release " + release)
            current = os.path.join(scratch, "current")
            os.symlink(os.path.join("releases", "one"), current)
            service = Service(root=current)
            try:
                self.assertEqual(service.request("GET", "/ov/pelmora/77_bz.hash")[2], b"release one")
                os.symlink(os.path.join("releases", "two"), current + ".next")
                os.replace(current + ".next", current)
                self.assertEqual(service.request("GET", "/ov/pelmora/77_bz.hash")[2], b"release two")
            finally:
                self.assertEqual(service.stop(), 0)
            self.assertEqual(service.errors(), "")


class RecordsGone(unittest.TestCase):

    def test_a_record_that_cannot_be_kept_is_not_acknowledged(self):
        # The launcher keeps a record that is not answered 200 and sends it again later.
        with tempfile.TemporaryDirectory() as scratch:
            folder = os.path.join(scratch, "records")
            os.mkdir(folder)
            service = Service(records=os.path.join(folder, "records.jsonl"))
            try:
                shutil.rmtree(folder)
                query = "sn=%s&action=update&error=1&uts=%s" % (SERIAL_A, now_ms())
                body = payload_reference.encode(query.encode("ascii"), "01", 5, 6)
                self.assertEqual(service.request("POST", "/status", body)[0], 500)
                self.assertIsNotNone(service.wait_for(r"records: cannot append to "))
            finally:
                self.assertEqual(service.stop(), 0)
            self.assertEqual(service.errors(), "")


class Stopping(unittest.TestCase):

    def test_idle_timeout(self):
        service = Service(idle=1.5)
        started = time.monotonic()
        self.assertEqual(service.process.wait(15), 0)
        self.assertEqual(service.stop(), 0)
        self.assertGreater(time.monotonic() - started, 1.0)
        self.assertIn("stopped: idle", service.console())

    def test_requests_keep_it_alive(self):
        service = Service(idle=2)
        for _ in range(6):
            time.sleep(0.5)
            self.assertEqual(service.request("GET", "/nothing")[0], 404)
        self.assertIsNone(service.process.poll())
        self.assertEqual(service.stop(), 0)
        self.assertIn("stopped: quit request", service.console())

    def test_signals(self):
        for number in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(signal=number):
                service = Service()
                service.process.send_signal(number)
                self.assertEqual(service.process.wait(15), 0)
                self.assertEqual(service.stop(), 0)
                self.assertIn("stopped: signal", service.console())
                self.assertEqual(service.errors(), "")

    def test_bad_command_lines(self):
        for arguments in (["--idle-timeout", "0"], ["--root", "/nonexistent/folder"],
                          ["--accounts", os.path.join(HERE, "test_pelmora_service.py")]):
            with self.subTest(arguments=arguments):
                result = subprocess.run([sys.executable, SERVICE, "--port", "0"] + arguments,
                                        capture_output=True, timeout=30)
                self.assertEqual(result.returncode, 2)
                self.assertIn(b"pelmora-service", result.stderr)
        # A records file that cannot be written is refused at once, not at every record.
        with tempfile.TemporaryDirectory() as scratch:
            for records in (os.path.join(scratch, "missing", "records.jsonl"), scratch):
                with self.subTest(records=records):
                    result = subprocess.run([sys.executable, SERVICE, "--port", "0", "--idle-timeout", "5",
                                             "--records", records], capture_output=True, timeout=30)
                    self.assertEqual(result.returncode, 2)
                    self.assertIn(b"--records %s cannot be appended to" % records.encode(), result.stderr)
                    self.assertNotIn(b"Traceback", result.stderr)
        result = subprocess.run([sys.executable, SERVICE, "--help"], capture_output=True, timeout=30)
        self.assertEqual(result.returncode, 0)
        self.assertIn(b"examples:", result.stdout)


if __name__ == "__main__":
    unittest.main()

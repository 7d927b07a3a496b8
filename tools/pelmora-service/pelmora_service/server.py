"""One HTTP server on 127.0.0.1: static update files, /auth, /status, /captcha/, /quit."""

import email.utils
import json
import mimetypes
import os
import socket
import sys
import threading
import time
import urllib.parse
from http import HTTPStatus
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from . import accounts as acc
from . import envelope

MAX_BODY = 1024 * 1024          # bytes of a POST body
MAX_HEADER_BYTES = 16 * 1024    # all header lines together (the stdlib also caps count at 100)
SOCKET_TIMEOUT = 15             # seconds a connection may sit silent
MAX_CONNECTIONS = 64            # handled at once; more are turned away
MAX_STATUS_ITEMS = 512
CHUNK = 256 * 1024

AUTH_KIND = "06"
STATUS_KIND = "01"


class Console:
    """Blocks of text on standard output, one at a time, flushed, so a reader sees whole blocks."""

    def __init__(self, stream=None):
        self.stream = stream or sys.stdout
        self._lock = threading.Lock()

    def block(self, title, lines=()):
        stamp = time.strftime("%H:%M:%S") + ".%03d" % (int(time.time() * 1000) % 1000)
        text = "[%s] %s\n" % (stamp, title) + "".join("    %s\n" % line for line in lines)
        with self._lock:
            self.stream.write(text)
            self.stream.flush()


def mask(key, value, sign_in=True):
    """What the console may show of a field.

    "code" is the one-time password only in sign-in requests; in status records it is
    an ordinary entry (an error code) and shows as it is.
    """
    if key == "password":
        return "••••(md5)"
    if key == "sessid":
        return value[:4] + "…"
    if key == "code" and sign_in:
        return "••••••"
    if len(value) > 200:
        return value[:200] + "…(%d characters)" % len(value)
    return value


def field_lines(items, sign_in=True):
    return ["%s: %s" % (key, mask(key, str(value), sign_in)) for key, value in items]


def parse_query(text):
    """Items of URL query text in order; keys and values percent-decoded from UTF-8."""
    items = []
    for part in text.split("&"):
        if not part:
            continue
        key, _, value = part.partition("=")
        # "+" stays a plus: the launcher percent-encodes spaces and keeps "+" as it is.
        items.append((urllib.parse.unquote(key, errors="strict"), urllib.parse.unquote(value, errors="strict")))
    return items


def check_status_items(items):
    if len(items) > MAX_STATUS_ITEMS:
        return "more than %d items" % MAX_STATUS_ITEMS
    if not items or items[0][0] != "sn":
        return 'the first item is not "sn"'
    if items[-1][0] != "uts" or not (len(items[-1][1]) == 13 and items[-1][1].isdigit()):
        return 'the last item is not "uts" with 13 digits'
    keys = [key for key, _ in items[1:-1]]
    if "action" not in keys:
        return 'no "action" item'
    if keys != sorted(keys):
        return "record entries are not in ascending key order"
    return None


class ServiceServer(ThreadingHTTPServer):
    daemon_threads = True
    block_on_close = False

    def __init__(self, port, root, authority, console, records_path):
        # Kept as given (made absolute), not resolved: operators switch a release by
        # renaming a new symbolic link over the root, and every request must follow
        # the link as it is then, as nginx does.
        self.root = os.path.abspath(root) if root else None
        self.authority = authority
        self.console = console
        self.records_path = records_path
        self.records_lock = threading.Lock()
        self.last_activity = time.monotonic()
        self.quit_requested = threading.Event()
        self._slots = threading.BoundedSemaphore(MAX_CONNECTIONS)
        super().__init__(("127.0.0.1", port), Handler)

    def base_url(self):
        return "http://127.0.0.1:%d/" % self.server_address[1]

    def touch(self):
        self.last_activity = time.monotonic()

    def process_request(self, request, client_address):
        if not self._slots.acquire(blocking=False):
            self.shutdown_request(request)
            return
        super().process_request(request, client_address)

    def process_request_thread(self, request, client_address):
        try:
            super().process_request_thread(request, client_address)
        finally:
            self._slots.release()

    def append_record(self, record):
        """False when the record could not be appended to the records file."""
        if not self.records_path:
            return True
        line = json.dumps(record, ensure_ascii=False) + "\n"
        try:
            with self.records_lock, open(self.records_path, "a", encoding="utf-8") as out:
                out.write(line)
        except OSError as error:
            self.console.block("records: cannot append to %s: %s" % (self.records_path, error))
            return False
        return True


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "pelmora-service"
    timeout = SOCKET_TIMEOUT

    # -- plumbing -------------------------------------------------------------------

    def version_string(self):
        return self.server_version

    def log_message(self, format, *args):  # the console blocks replace the access log
        pass

    def send_response(self, code, message=None):
        self.connection_said = False
        super().send_response(code, message)

    def send_header(self, keyword, value):
        if keyword.lower() == "connection":
            self.connection_said = True
        super().send_header(keyword, value)

    def end_headers(self):
        # An answer after which the connection closes says so. A client that takes the
        # connection for kept alive sends its next request down a socket that is
        # closing, and not every client recovers from that.
        if self.close_connection and not getattr(self, "connection_said", False):
            self.send_header("Connection", "close")
        super().end_headers()

    def parse_request(self):
        if not super().parse_request():
            return False
        size = sum(len(k) + len(v) + 4 for k, v in self.headers.items())
        if size > MAX_HEADER_BYTES:
            self.send_error(HTTPStatus.REQUEST_HEADER_FIELDS_TOO_LARGE)
            return False
        self.server.touch()
        return True

    def reply(self, status, body=b"", content_type="text/plain; charset=utf-8", headers=(), head_only=False):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        for name, value in headers:
            self.send_header(name, value)
        self.end_headers()
        if not head_only:
            self.wfile.write(body)

    def refuse(self, status, reason, lines=()):
        self.server.console.block("%s %s -> %d %s" % (self.command, self.path, status, reason), lines)
        self.close_connection = True
        self.reply(status, (reason + "\n").encode("utf-8"))

    def read_body(self):
        """The POST body, or None after an error answer."""
        if "chunked" in self.headers.get("Transfer-Encoding", "").lower():
            self.refuse(HTTPStatus.LENGTH_REQUIRED, "chunked bodies are not taken")
            return None
        length = self.headers.get("Content-Length")
        if length is None:
            return b""  # neither length nor chunks: an empty body, as HTTP/1.1 has it
        if not length.strip().isdigit():
            self.refuse(HTTPStatus.BAD_REQUEST, "Content-Length is not a number")
            return None
        length = int(length)
        if length > MAX_BODY:
            self.refuse(HTTPStatus.REQUEST_ENTITY_TOO_LARGE, "body over %d bytes" % MAX_BODY)
            return None
        body = self.rfile.read(length)
        if len(body) != length:
            self.close_connection = True
            return None
        return body

    def route(self):
        return urllib.parse.urlsplit(self.path).path

    # -- methods --------------------------------------------------------------------

    def do_GET(self):
        self.serve_get(head_only=False)

    def do_HEAD(self):
        self.serve_get(head_only=True)

    def do_POST(self):
        route = self.route()
        handlers = {"/auth": self.post_auth, "/status": self.post_status, "/quit": self.post_quit}
        if route not in handlers:
            body = self.read_body()
            if body is not None:
                self.refuse(HTTPStatus.NOT_FOUND, "no such endpoint")
            return
        body = self.read_body()
        if body is not None:
            handlers[route](body)

    # -- authentication ---------------------------------------------------------------

    def post_auth(self, body):
        title = "POST /auth from %s" % self.headers.get("User-Agent", "(no user agent)")
        try:
            text = envelope.decode(body)
        except envelope.EnvelopeError as error:
            self.refuse(HTTPStatus.BAD_REQUEST, "not an envelope: %s" % error)
            return
        try:
            request = json.loads(text.decode("utf-8"))
        except (UnicodeDecodeError, ValueError) as error:
            self.refuse(HTTPStatus.BAD_REQUEST, "envelope holds no JSON: %s" % error)
            return
        if not isinstance(request, dict):
            self.refuse(HTTPStatus.BAD_REQUEST, "envelope holds no JSON object")
            return
        kind = envelope.kind_of(body)
        lines = [] if kind == AUTH_KIND else ["(envelope kind %s, expected %s)" % (kind, AUTH_KIND)]
        lines += field_lines(request.items())
        problem = acc.check_request(request)
        notes = []
        if problem:
            answer = {"errno": acc.BAD_REQUEST, "errstr": "bad request: " + problem}
        else:
            answer, notes = self.server.authority.answer(request)
        lines.append("=> " + ", ".join("%s: %s" % (k, mask(k, str(v))) for k, v in answer.items()))
        self.server.console.block(title, lines)
        for note_title, note_lines in notes:
            self.server.console.block(note_title, note_lines)
        payload = json.dumps(answer, ensure_ascii=False).encode("utf-8")
        self.reply(HTTPStatus.OK, envelope.encode(payload, AUTH_KIND), "application/octet-stream")

    # -- status records ---------------------------------------------------------------

    def post_status(self, body):
        user_agent = self.headers.get("User-Agent", "")
        try:
            text = envelope.decode(body)
            items = parse_query(text.decode("utf-8"))
        except envelope.EnvelopeError as error:
            self.refuse(HTTPStatus.BAD_REQUEST, "not an envelope: %s" % error)
            return
        except UnicodeDecodeError:
            self.refuse(HTTPStatus.BAD_REQUEST, "record is not UTF-8 query text")
            return
        problem = check_status_items(items)
        if problem:
            self.refuse(HTTPStatus.BAD_REQUEST, "not a status record: " + problem,
                        field_lines(items, sign_in=False))
            return
        kind = envelope.kind_of(body)
        lines = ["user agent: " + user_agent]
        if kind != STATUS_KIND:
            lines.append("(envelope kind %s, expected %s)" % (kind, STATUS_KIND))
        self.server.console.block("POST /status: %s record" % dict(items).get("action"),
                                  lines + field_lines(items, sign_in=False))
        if not self.server.append_record({"userAgent": user_agent, "items": items, "fields": dict(items)}):
            # Anything but 200 makes the launcher keep the record and send it again later.
            self.refuse(HTTPStatus.INTERNAL_SERVER_ERROR, "the record could not be kept")
            return
        self.reply(HTTPStatus.OK, b"OK\n")

    # -- quit -------------------------------------------------------------------------

    def post_quit(self, body):
        if self.client_address[0] != "127.0.0.1":
            self.refuse(HTTPStatus.FORBIDDEN, "quit only from 127.0.0.1")
            return
        self.server.console.block("POST /quit: stopping")
        self.close_connection = True
        self.reply(HTTPStatus.OK, b"bye\n")
        self.server.quit_requested.set()

    # -- static files and captcha pictures --------------------------------------------

    def serve_get(self, head_only):
        route = self.route()
        if route.startswith("/captcha/") and route.endswith(".png"):
            picture = self.server.authority.captchas.picture(route[len("/captcha/"):-len(".png")])
            if picture is None:
                self.refuse(HTTPStatus.NOT_FOUND, "no such captcha")
            else:
                self.server.console.block("%s %s" % (self.command, route))
                self.reply(HTTPStatus.OK, picture, "image/png", [("Cache-Control", "no-store")], head_only)
            return
        path = self.resolve(route)
        if path is None:
            self.refuse(HTTPStatus.NOT_FOUND, "not found")
            return
        try:
            source = open(path, "rb")
        except OSError:
            self.refuse(HTTPStatus.NOT_FOUND, "not found")
            return
        with source:
            size = os.fstat(source.fileno()).st_size
            start, end = 0, size - 1
            status = HTTPStatus.OK
            headers = [("Accept-Ranges", "bytes"),
                       ("Last-Modified", email.utils.formatdate(os.fstat(source.fileno()).st_mtime, usegmt=True))]
            wanted = self.headers.get("Range")
            if wanted:
                span = parse_range(wanted, size)
                if span == "unsatisfiable":
                    self.server.console.block("%s %s Range %s -> 416" % (self.command, self.path, wanted))
                    self.reply(HTTPStatus.REQUESTED_RANGE_NOT_SATISFIABLE, b"",
                               headers=[("Content-Range", "bytes */%d" % size)], head_only=head_only)
                    return
                if span is not None:
                    start, end = span
                    status = HTTPStatus.PARTIAL_CONTENT
                    headers.append(("Content-Range", "bytes %d-%d/%d" % (start, end, size)))
            length = end - start + 1
            self.server.console.block("%s %s -> %d (%d bytes)" % (self.command, self.path, status, length))
            self.send_response(status)
            self.send_header("Content-Type", mimetypes.guess_type(path)[0] or "application/octet-stream")
            self.send_header("Content-Length", str(length))
            for name, value in headers:
                self.send_header(name, value)
            self.end_headers()
            if head_only:
                return
            source.seek(start)
            while length > 0:
                chunk = source.read(min(CHUNK, length))
                if not chunk:
                    break  # the file shrank under us; the short body ends the connection
                self.wfile.write(chunk)
                self.server.touch()
                length -= len(chunk)
            if length:
                self.close_connection = True

    def resolve(self, route):
        """The regular file under the web root that `route` names, or None."""
        if self.server.root is None:
            return None
        # Resolved at every request: the root may be a link switched to a new release.
        root = os.path.realpath(self.server.root)
        try:
            relative = urllib.parse.unquote(route, errors="strict")
        except UnicodeDecodeError:
            return None
        if "\x00" in relative:
            return None
        parts = [part for part in relative.split("/") if part not in ("", ".")]
        if ".." in parts:
            return None
        # realpath also settles symbolic links that would lead out of the root.
        path = os.path.realpath(os.path.join(root, *parts))
        if os.path.commonpath([root, path]) != root or not os.path.isfile(path):
            return None
        return path


def parse_range(value, size):
    """(start, end) of a single byte range, "unsatisfiable", or None to send everything.

    Several ranges, other units or bad syntax are answered with the whole file, as a
    server may; a well-formed range that misses the file is unsatisfiable.
    """
    unit, _, ranges = value.strip().partition("=")
    if unit.strip().lower() != "bytes" or "," in ranges:
        return None
    first, dash, last = ranges.strip().partition("-")
    first, last = first.strip(), last.strip()
    if not dash or (first and not first.isdigit()) or (last and not last.isdigit()):
        return None
    if not first:
        if not last:
            return None
        suffix = int(last)
        if suffix == 0 or size == 0:
            return "unsatisfiable"
        return max(size - suffix, 0), size - 1
    start = int(first)
    end = int(last) if last else size - 1
    if last and end < start:
        return None
    if start >= size:
        return "unsatisfiable"
    return start, min(end, size - 1)


def serve(server, idle_timeout, stop_event):
    """Run until `stop_event`, a quit request or `idle_timeout` seconds without requests.

    The accept loop runs on its own thread so that signal handlers (main thread) only
    set an event and never wait for the loop they interrupt.
    """
    loop = threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.2}, daemon=True)
    loop.start()
    reason = None
    while reason is None:
        if stop_event.wait(0.2):
            reason = "signal"
        elif server.quit_requested.is_set():
            reason = "quit request"
        elif time.monotonic() - server.last_activity > idle_timeout:
            reason = "idle for %g s" % idle_timeout
    server.shutdown()
    server.server_close()
    return reason

"""Accounts, sessions, captchas and computer bindings: the answers of the sign-in endpoint.

Accounts file (JSON):

    {"accounts": [
        {"login": "demo", "password_md5": "<32 lower-case hex digits>", "behaviour": "ok"},
        {"login": "notice", "password_md5": "...", "behaviour": "message", "errstr": "..."}
    ]}

"password_md5" is the MD5 of the password's UTF-8 bytes, the form requests carry, so the
file holds no clear password. Optional per account: "gsid" (digits; otherwise a random
one per sign-in), "errstr" (for "message"), "captcha_errno" (27 or 0, how a captcha is
demanded; default 27), "bind_message" (for "bind").
"""

import json
import re
import secrets
import threading
import time
from collections import OrderedDict

from .captcha import CaptchaStore

# Result codes of the answer's "errno".
OK = 0
WRONG_PASSWORD = 16
BLOCKED = 17
TOO_MANY_ATTEMPTS = 18
UNKNOWN_LOGIN = 19
NOT_ACTIVATED = 20
BINDING = 23
CAPTCHA = 27
SESSION_INVALID = 29
MESSAGE = 30
NOT_IN_CLOSED_TEST = 666
# A request that is well-formed JSON but not a valid sign-in request. Any code of 1000
# or above reads as a plain authentication failure on the launcher's side; the reason
# travels in "errstr" and on the console.
BAD_REQUEST = 1000

BEHAVIOURS = {
    "ok": None,
    "blocked": BLOCKED,
    "too-many-attempts": TOO_MANY_ATTEMPTS,
    "not-activated": NOT_ACTIVATED,
    "not-in-closed-test": NOT_IN_CLOSED_TEST,
    "message": MESSAGE,
    "captcha": None,
    "bind": None,
}

DEFAULT_BIND_MESSAGE = ("Этот компьютер не привязан к учетной записи. На адрес почты, указанный "
                        "при регистрации, отправлен одноразовый пароль: введите его и имя компьютера.")
WRONG_CODE_MESSAGE = "Неверный одноразовый пароль"
NEW_CODE_MESSAGE = "Неверный одноразовый пароль. Отправлен новый одноразовый пароль"
CODE_ATTEMPTS = 5          # wrong one-time passwords before a new one is sent
CODE_LIFETIME = 900.0      # seconds a one-time password stays good
SESSION_CAPACITY = 10000   # session ids remembered, oldest forgotten first

MAX_FIELDS = 256
MAX_VALUE = 16384

_HEX32 = re.compile(r"[0-9a-f]{32}")
_HEX40 = re.compile(r"[0-9a-f]{40}")
_DIGITS = re.compile(r"[0-9]+")
_UTS = re.compile(r"[0-9]{13}")


class AccountsError(ValueError):
    pass


def load_accounts(path):
    """login (case folded) -> account dict, checked; raises AccountsError."""
    try:
        with open(path, encoding="utf-8") as source:
            document = json.load(source)
    except (OSError, ValueError) as error:
        raise AccountsError("%s: %s" % (path, error)) from None
    entries = document.get("accounts") if isinstance(document, dict) else None
    if not isinstance(entries, list):
        raise AccountsError('%s: expected {"accounts": [...]}' % path)
    accounts = {}
    for number, entry in enumerate(entries, 1):
        where = "%s: account %d" % (path, number)
        if not isinstance(entry, dict):
            raise AccountsError(where + ": not an object")
        login = entry.get("login")
        if not isinstance(login, str) or not login:
            raise AccountsError(where + ': "login" must be a non-empty string')
        if not isinstance(entry.get("password_md5"), str) or not _HEX32.fullmatch(entry["password_md5"]):
            raise AccountsError(where + ': "password_md5" must be 32 lower-case hex digits')
        if entry.get("behaviour") not in BEHAVIOURS:
            raise AccountsError(where + ': "behaviour" must be one of ' + ", ".join(BEHAVIOURS))
        if "gsid" in entry and not (isinstance(entry["gsid"], str) and _DIGITS.fullmatch(entry["gsid"])):
            raise AccountsError(where + ': "gsid" must be a string of digits')
        if entry.get("captcha_errno", CAPTCHA) not in (OK, CAPTCHA):
            raise AccountsError(where + ': "captcha_errno" must be 0 or 27')
        for text in ("errstr", "bind_message"):
            if text in entry and not isinstance(entry[text], str):
                raise AccountsError(where + ': "%s" must be a string' % text)
        key = login.casefold()
        if key in accounts:
            raise AccountsError(where + ": login %r appears twice" % login)
        accounts[key] = dict(entry)
    return accounts


def check_request(request):
    """None when `request` is a sign-in request as the launcher builds it, else the reason."""
    if not isinstance(request, dict):
        return "request is not a JSON object"
    if len(request) > MAX_FIELDS:
        return "more than %d fields" % MAX_FIELDS
    for key, value in request.items():
        if not isinstance(value, str):
            return "field %r is not a string" % key
        if len(value) > MAX_VALUE:
            return "field %r is longer than %d characters" % (key, MAX_VALUE)
    for required in ("format", "type", "pid", "admin", "version", "uts"):
        if required not in request:
            return "field %r is missing" % required
    if request["format"] != "json":
        return '"format" is not "json"'
    if request["type"] not in ("auth", "bind"):
        return '"type" is neither "auth" nor "bind"'
    if not _DIGITS.fullmatch(request["pid"]):
        return '"pid" is not a number'
    if not _UTS.fullmatch(request["uts"]):
        return '"uts" is not 13 digits'
    if request["admin"] not in ("0", "1"):
        return '"admin" is neither "0" nor "1"'
    if not request["version"]:
        return '"version" is empty'
    if "password" in request and not _HEX32.fullmatch(request["password"]):
        return '"password" is not 32 lower-case hex digits'
    if "sn" in request and not _HEX32.fullmatch(request["sn"].lower()):
        return '"sn" is not 32 hex digits'
    if "branch" in request and request["branch"] != "dev":
        return '"branch" is not "dev"'
    if ("captcha_key" in request) != ("captcha_string" in request):
        return '"captcha_key" and "captcha_string" come together'
    if "captcha_string" in request and not request["captcha_string"]:
        return '"captcha_string" is empty'
    has_session = "sessid" in request
    has_credentials = "login" in request or "password" in request
    if has_session and has_credentials:
        return '"sessid" replaces "login" and "password"; both were sent'
    if not has_session and not ("login" in request and "password" in request):
        return '"login" and "password" are both needed'
    if request["type"] == "auth":
        if has_session:
            return '"sessid" belongs to "bind" requests only'
        if "code" in request or "name" in request:
            return '"code" and "name" belong to "bind" requests only'
    else:
        if not request.get("code", "").strip() or not request.get("name", "").strip():
            return 'a "bind" request needs a non-empty "code" and "name"'
        if has_session and not _HEX40.fullmatch(request["sessid"].lower()):
            return '"sessid" is not 40 hex digits'
    return None


def _new_session_id():
    return secrets.token_hex(20)


def _new_gsid():
    return str(secrets.randbelow(9 * 10 ** 9) + 10 ** 9)


def _one_time_password():
    return "%06d" % secrets.randbelow(10 ** 6)


class Authority:
    """Answers sign-in requests from the accounts, keeping sessions and bindings in memory.

    Besides the answer it gives notes for the console: the one-time password "mail" and
    the characters of each captcha (a developer aid, so tests and demos can solve it).
    """

    def __init__(self, accounts, captcha_url):
        self.accounts = accounts
        self.captcha_url = captcha_url      # key -> absolute URL of its picture
        self._notes = threading.local()
        self.captchas = CaptchaStore()
        self._lock = threading.Lock()
        self._sessions = OrderedDict()      # session id -> login key
        self._pending = {}                  # login key -> {"code", "sessid", "expires", "wrong"}
        self._bound = set()                 # (login key, machine serial or "") bound this run

    # -- entry point --------------------------------------------------------------

    def answer(self, request):
        """(answer object, notes) for a request that passed check_request.

        Notes are (title, lines) pairs for the console.
        """
        self._notes.items = []
        answer = self._bind(request) if request["type"] == "bind" else self._auth(request)
        return answer, self._notes.items

    def _note(self, title, text):
        self._notes.items.append((title, text.split("\n")))

    # -- plain sign-in ------------------------------------------------------------

    def _auth(self, request):
        key = request["login"].casefold()
        account = self.accounts.get(key)
        if account is None:
            return {"errno": UNKNOWN_LOGIN}
        behaviour = account["behaviour"]
        if behaviour == "captcha":
            # The captcha comes before the password, as it would against guessing.
            solved = ("captcha_key" in request
                      and self.captchas.solve(request["captcha_key"], request["captcha_string"]))
            if not solved:
                return self._demand_captcha(account)
        if request["password"] != account["password_md5"]:
            return {"errno": WRONG_PASSWORD}
        return self._after_password(key, account, request)

    def _after_password(self, key, account, request):
        behaviour = account["behaviour"]
        code = BEHAVIOURS[behaviour]
        if code == MESSAGE:
            return {"errno": MESSAGE, "errstr": account.get("errstr", "Сообщение службы поддержки")}
        if code is not None:
            return {"errno": code}
        if behaviour == "bind" and (key, request.get("sn", "").lower()) not in self._bound:
            return self._start_binding(key, account)
        return self._success(key, account, request)

    def _success(self, key, account, request):
        sessid = _new_session_id()
        with self._lock:
            self._sessions[sessid] = key
            while len(self._sessions) > SESSION_CAPACITY:
                self._sessions.popitem(last=False)
        return {"errno": OK, "gsid": account.get("gsid") or _new_gsid(),
                "pid": request["pid"], "sessid": sessid}

    def _demand_captcha(self, account):
        captcha_key, text = self.captchas.issue()
        self._note("captcha %s" % captcha_key, "reads " + text)
        return {"errno": account.get("captcha_errno", CAPTCHA),
                "captcha_key": captcha_key, "captcha_img": self.captcha_url(captcha_key)}

    # -- computer binding ---------------------------------------------------------

    def _start_binding(self, key, account):
        sessid = _new_session_id()
        code = _one_time_password()
        with self._lock:
            self._pending[key] = {"code": code, "sessid": sessid,
                                  "expires": time.monotonic() + CODE_LIFETIME, "wrong": 0}
        self._mail(account, code)
        return {"errno": BINDING, "bind_type": "dialog",
                "bind_message": account.get("bind_message", DEFAULT_BIND_MESSAGE), "sessid": sessid}

    def _mail(self, account, code):
        self._note("mail", "To: %s\nSubject: Привязка компьютера\n\nВаш одноразовый пароль: %s"
                    % (account["login"], code))

    def _bind(self, request):
        if "sessid" in request:
            sessid = request["sessid"].lower()
            with self._lock:
                key = next((k for k, p in self._pending.items() if p["sessid"] == sessid), None)
                if key is None:
                    key = self._sessions.get(sessid)
            if key is None:
                return {"errno": SESSION_INVALID}
        else:
            key = request["login"].casefold()
            if key not in self.accounts:
                return {"errno": UNKNOWN_LOGIN}
            if request["password"] != self.accounts[key]["password_md5"]:
                return {"errno": WRONG_PASSWORD}
        account = self.accounts[key]
        if account["behaviour"] != "bind":
            # Nothing to bind for this account: the sign-in goes on as it would.
            return self._after_password(key, account, request)

        with self._lock:
            pending = self._pending.get(key)
            if pending and pending["expires"] < time.monotonic():
                del self._pending[key]
                pending = None
            if pending is None:
                verdict = "none"
            elif secrets.compare_digest(request["code"].strip(), pending["code"]):
                del self._pending[key]
                self._bound.add((key, request.get("sn", "").lower()))
                verdict = "bound"
            else:
                pending["wrong"] += 1
                verdict = "renew" if pending["wrong"] >= CODE_ATTEMPTS else "wrong"
        if verdict == "none":
            return self._start_binding(key, account)
        if verdict == "bound":
            return self._success(key, account, request)
        if verdict == "renew":
            answer = self._start_binding(key, account)
            answer.update(bind_type="error", bind_message=NEW_CODE_MESSAGE)
            return answer
        return {"errno": BINDING, "bind_type": "error", "bind_message": WRONG_CODE_MESSAGE}

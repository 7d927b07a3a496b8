"""Captcha pictures: random characters drawn with a small bitmap font into a PNG.

Nothing here is meant to resist a machine reader; the picture only has to look like a
captcha to a person and to the launcher's image loader.
"""

import random
import secrets
import string
import struct
import threading
import time
import zlib

# 5x7 glyphs, one string per row, "#" set. Characters that people confuse (0/O, 1/I/L,
# Q) are left out, so a correct reading is always possible.
FONT = {
    "2": [" ### ", "#   #", "    #", "   # ", "  #  ", " #   ", "#####"],
    "3": ["#### ", "    #", "    #", " ### ", "    #", "    #", "#### "],
    "4": ["   # ", "  ## ", " # # ", "#  # ", "#####", "   # ", "   # "],
    "5": ["#####", "#    ", "#### ", "    #", "    #", "#   #", " ### "],
    "6": [" ### ", "#    ", "#    ", "#### ", "#   #", "#   #", " ### "],
    "7": ["#####", "    #", "   # ", "  #  ", " #   ", " #   ", " #   "],
    "8": [" ### ", "#   #", "#   #", " ### ", "#   #", "#   #", " ### "],
    "9": [" ### ", "#   #", "#   #", " ####", "    #", "    #", " ### "],
    "A": [" ### ", "#   #", "#   #", "#####", "#   #", "#   #", "#   #"],
    "B": ["#### ", "#   #", "#   #", "#### ", "#   #", "#   #", "#### "],
    "C": [" ### ", "#   #", "#    ", "#    ", "#    ", "#   #", " ### "],
    "D": ["#### ", "#   #", "#   #", "#   #", "#   #", "#   #", "#### "],
    "E": ["#####", "#    ", "#    ", "#### ", "#    ", "#    ", "#####"],
    "F": ["#####", "#    ", "#    ", "#### ", "#    ", "#    ", "#    "],
    "G": [" ### ", "#   #", "#    ", "# ###", "#   #", "#   #", " ####"],
    "H": ["#   #", "#   #", "#   #", "#####", "#   #", "#   #", "#   #"],
    "J": ["  ###", "   # ", "   # ", "   # ", "   # ", "#  # ", " ##  "],
    "K": ["#   #", "#  # ", "# #  ", "##   ", "# #  ", "#  # ", "#   #"],
    "M": ["#   #", "## ##", "# # #", "# # #", "#   #", "#   #", "#   #"],
    "N": ["#   #", "##  #", "# # #", "#  ##", "#   #", "#   #", "#   #"],
    "P": ["#### ", "#   #", "#   #", "#### ", "#    ", "#    ", "#    "],
    "R": ["#### ", "#   #", "#   #", "#### ", "# #  ", "#  # ", "#   #"],
    "S": [" ####", "#    ", "#    ", " ### ", "    #", "    #", "#### "],
    "T": ["#####", "  #  ", "  #  ", "  #  ", "  #  ", "  #  ", "  #  "],
    "U": ["#   #", "#   #", "#   #", "#   #", "#   #", "#   #", " ### "],
    "V": ["#   #", "#   #", "#   #", "#   #", "#   #", " # # ", "  #  "],
    "W": ["#   #", "#   #", "#   #", "# # #", "# # #", "## ##", "#   #"],
    "X": ["#   #", "#   #", " # # ", "  #  ", " # # ", "#   #", "#   #"],
    "Y": ["#   #", "#   #", " # # ", "  #  ", "  #  ", "  #  ", "  #  "],
    "Z": ["#####", "    #", "   # ", "  #  ", " #   ", "#    ", "#####"],
}
ALPHABET = "".join(sorted(FONT))
LENGTH = 5
KEY_LENGTH = 20
KEY_ALPHABET = string.ascii_letters + string.digits

# The login window's captcha panel shows 120 x 60 pixels and cuts off whatever lies
# beyond, so the picture is drawn to exactly that size.
WIDTH = 120
HEIGHT = 60
MARGIN = 5                               # pixels left and right of the characters
CELL = (WIDTH - 2 * MARGIN) // LENGTH    # horizontal room per character: 22
DOT_WIDTH = 3                            # pixels per font dot; tall dots fill the height
DOT_HEIGHT = 5
GLYPH_WIDTH = 5 * DOT_WIDTH
GLYPH_HEIGHT = 7 * DOT_HEIGHT
LEAN = 2                                 # pixels the top and bottom rows of a leaning glyph move


def random_text(rng=secrets):
    return "".join(rng.choice(ALPHABET) for _ in range(LENGTH))


def png_bytes(width, height, rows):
    """An 8-bit RGB PNG from `rows`: one bytes object of width*3 per row."""
    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data
                + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))
    raw = b"".join(b"\x00" + row for row in rows)  # filter type 0 on every row
    header = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header)
            + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def draw(text, rng=None):
    """The PNG of `text` (characters of ALPHABET): shifted glyphs, noise and lines."""
    rng = rng or random.Random()
    pixels = [bytearray(b"\xee\xec\xe4" * WIDTH) for _ in range(HEIGHT)]

    def plot(x, y, colour):
        if 0 <= x < WIDTH and 0 <= y < HEIGHT:
            pixels[y][3 * x:3 * x + 3] = colour

    for _ in range(WIDTH * HEIGHT // 12):  # speckles
        shade = rng.randrange(150, 230)
        plot(rng.randrange(WIDTH), rng.randrange(HEIGHT), bytes([shade, shade, rng.randrange(150, 230)]))

    # Each glyph moves within its cell by at most the room that the lean leaves, so
    # neighbours never touch and none leaves the picture.
    room = CELL - GLYPH_WIDTH - 2 * LEAN
    for index, char in enumerate(text):
        glyph = FONT[char]
        colour = bytes([rng.randrange(20, 110), rng.randrange(20, 90), rng.randrange(40, 140)])
        left = MARGIN + LEAN + index * CELL + rng.randrange(0, room + 1)
        top = (HEIGHT - GLYPH_HEIGHT) // 2 + rng.randrange(-6, 7)
        slant = rng.choice((-1, 0, 1))
        for row, line in enumerate(glyph):
            shift = round(slant * LEAN * (3 - row) / 3)  # lean the glyph a little
            for column, dot in enumerate(line):
                if dot != "#":
                    continue
                for dy in range(DOT_HEIGHT):
                    for dx in range(DOT_WIDTH):
                        plot(left + column * DOT_WIDTH + dx + shift, top + row * DOT_HEIGHT + dy, colour)

    for _ in range(3):  # strike-through curves
        colour = bytes([rng.randrange(60, 160) for _ in range(3)])
        y = rng.uniform(12, HEIGHT - 12)
        slope = rng.uniform(-0.25, 0.25)
        for x in range(WIDTH):
            y += slope + rng.uniform(-0.6, 0.6)
            plot(x, int(y), colour)

    return png_bytes(WIDTH, HEIGHT, [bytes(row) for row in pixels])


class CaptchaStore:
    """Captchas handed out and not yet answered, by key.

    A captcha answers one attempt only; entries expire, and the store holds a bounded
    number, dropping the oldest, so a client asking again and again cannot grow it.
    """

    def __init__(self, lifetime=600.0, capacity=1000):
        self.lifetime = lifetime
        self.capacity = capacity
        self._entries = {}  # key -> (text, png, created); insertion order is age order
        self._lock = threading.Lock()

    def issue(self):
        text = random_text()
        picture = draw(text)
        key = "".join(secrets.choice(KEY_ALPHABET) for _ in range(KEY_LENGTH))
        with self._lock:
            self._expire()
            while len(self._entries) >= self.capacity:
                self._entries.pop(next(iter(self._entries)))
            self._entries[key] = (text, picture, time.monotonic())
        return key, text

    def picture(self, key):
        with self._lock:
            self._expire()
            entry = self._entries.get(key)
            return entry[1] if entry else None

    def solve(self, key, answer):
        """True when `answer` reads the captcha `key` (case ignored); the key is used up."""
        with self._lock:
            self._expire()
            entry = self._entries.pop(key, None)
        return entry is not None and answer.strip().upper() == entry[0]

    def _expire(self):
        deadline = time.monotonic() - self.lifetime
        for key in [k for k, (_, _, created) in self._entries.items() if created < deadline]:
            del self._entries[key]

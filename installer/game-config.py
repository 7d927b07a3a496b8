#!/usr/bin/env python3
"""What the installer takes from a game project, for scripts/build-windows.

  game-config.py nsis <pelmora.cfg>                 the project's number and game launcher
                                                    as NSIS definitions, on standard output
  game-config.py pack <game.ini> <pelmora.cfg>      packs an INI text as the launcher reads it
  game-config.py dat <art.png> <logo.png> <pelmora.dat>
  game-config.py side <pelmora.dat> <side.bmp>      the installer's side picture from the
                                                    game's art (ImageMagick's convert)

pelmora.cfg is the INI text compressed as Qt's qCompress does: a 4-byte big-endian
length, then a zlib stream (tools/pelmora-cfg makes and shows it too; this script
spares the Windows build a Linux build of it). pelmora.dat is a ZIP of art.png and
logo.png.
"""

import configparser
import re
import struct
import subprocess
import sys
import zipfile
import zlib

# What a configuration may unpack to: the launcher's own files are a few hundred bytes.
MAX_TEXT = 1024 * 1024


def unpack(path):
    data = open(path, "rb").read()
    if len(data) < 4:
        raise ValueError(f"{path}: too short for a packed configuration")
    (length,) = struct.unpack(">I", data[:4])
    if length > MAX_TEXT:
        raise ValueError(f"{path}: says it unpacks to {length} bytes")
    inflater = zlib.decompressobj()
    text = inflater.decompress(data[4:], MAX_TEXT + 1)
    if len(text) != length or inflater.unconsumed_tail:
        raise ValueError(f"{path}: not a packed configuration")
    return text.decode("utf-8")


def nsis(path):
    parser = configparser.ConfigParser(interpolation=None)
    parser.read_string(unpack(path))
    game = parser["game"] if parser.has_section("game") else {}
    project = game.get("projectId", "").strip()
    launcher = game.get("launcher", "").strip()
    # Both end up in the installer's script and in the names it looks for: a number,
    # and a plain file name without anything NSIS or Windows would read otherwise.
    if not re.fullmatch(r"[0-9]{1,9}", project):
        raise ValueError(f"{path}: projectId must be a number, not {project!r}")
    if not re.fullmatch(r"[A-Za-z0-9_.\- ]{1,100}\.exe", launcher, re.IGNORECASE):
        raise ValueError(f"{path}: launcher must be a plain .exe file name, not {launcher!r}")
    print(f'!define PROJECT_ID "{project}"')
    print(f'!define GAME_EXE "{launcher}"')


def pack(ini, out):
    text = open(ini, "rb").read()
    with open(out, "wb") as f:
        f.write(struct.pack(">I", len(text)) + zlib.compress(text))


def dat(art, logo, out):
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as archive:
        archive.write(art, "art.png")
        archive.write(logo, "logo.png")


# The wizard's pages show a picture of this size beside the welcome and finish text.
SIDE_SIZE = (164, 314)
MAX_ART = 16 * 1024 * 1024


def side(dat, out):
    with zipfile.ZipFile(dat) as archive:
        info = archive.getinfo("art.png")
        if info.file_size > MAX_ART:
            raise ValueError(f"{dat}: art.png unpacks to {info.file_size} bytes")
        art = archive.read(info)
    width, height = SIDE_SIZE
    # The art's middle, as tall as the page; its dark sky where it has no pixels.
    subprocess.run(["convert", "png:-", "-background", "#12192a", "-flatten", "-resize", f"x{height}",
                    "-gravity", "center", "-crop", f"{width}x{height}+0+0", "+repage", f"BMP3:{out}"],
                   input=art, check=True, stderr=subprocess.PIPE)


def main(argv):
    try:
        if len(argv) == 2 and argv[0] == "nsis":
            nsis(argv[1])
        elif len(argv) == 3 and argv[0] == "pack":
            pack(argv[1], argv[2])
        elif len(argv) == 4 and argv[0] == "dat":
            dat(argv[1], argv[2], argv[3])
        elif len(argv) == 3 and argv[0] == "side":
            side(argv[1], argv[2])
        else:
            print("\n".join(__doc__.strip().splitlines()[2:8]), file=sys.stderr)
            return 2
    except (OSError, ValueError, KeyError, configparser.Error, zlib.error, zipfile.BadZipFile,
            subprocess.CalledProcessError) as error:
        print(f"game-config: {error}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

#!/usr/bin/python3
"""Damages real songs the ways old files are found damaged, mends each copy with
sveltor-convert --repair, and judges what it gives with readers that are not ours.

    damaged_songs.py SVELTOR_CONVERT SONGS_FOLDER SOUNDFONT

For every song and every kind of damage: the dry run must name the damage as mendable (for a
wrapper with wrong sizes, say that it converts);
--repair must mend it; python3-mido must read the result, with every note of the song
(the notes before the cut, for a cut song) and no note the song does not have;
FluidSynth's file renderer must finish, and not in silence; TiMidity++ must play it.
Prints a table, one row a kind of damage, and exits 1 when any check fails.
"""
import hashlib
import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import wave
from collections import Counter

import mido

# The notes FluidSynth renders a song after its end, at most: a cut song whose notes
# never end would render forever.
TAIL_SECONDS = 10


def chunks(data):
    """(offset, id, length) of each chunk, by their lengths, from the header on."""
    found = []
    pos = 0
    while pos + 8 <= len(data):
        length = struct.unpack(">I", data[pos + 4:pos + 8])[0]
        found.append((pos, data[pos:pos + 4], length))
        pos += 8 + length
    return found


def tracks(data):
    return [(pos, length) for pos, kind, length in chunks(data) if kind == b"MTrk"]


def vlq(data, pos):
    value = 0
    while True:
        byte = data[pos]
        pos += 1
        value = value << 7 | (byte & 0x7F)
        if byte < 0x80:
            return value, pos


def events(data, start, end):
    """(offset, status, offset of the bytes after the status, meta type) of each event."""
    found = []
    pos = start
    running = None
    while pos < end:
        at = pos
        _, pos = vlq(data, pos)
        status = data[pos]
        if status < 0x80:
            status = running
        else:
            pos += 1
        body = pos
        meta = None
        if status == 0xFF:
            meta = data[pos]
            length, pos = vlq(data, pos + 1)
            pos += length
        elif status in (0xF0, 0xF7):
            length, pos = vlq(data, pos)
            pos += length
        else:
            running = status
            pos += 1 if 0xC0 <= status < 0xE0 else 2
        found.append((at, status, body, meta))
        if meta == 0x2F:
            break
    return found


def set_length(data, track_pos, length):
    data[track_pos + 4:track_pos + 8] = struct.pack(">I", length)


def length_short(song):
    """The first track's length leaves out its End of Track."""
    data = bytearray(song)
    pos, length = tracks(data)[0]
    eot = events(data, pos + 8, pos + 8 + length)[-1][0]
    set_length(data, pos, eot - pos - 8)
    return bytes(data), "Song.mid"


def joined(song, other):
    return song + other, "Song.mid"


def ftp_ascii(song):
    if b"\n" not in song:
        return None  # FTP's ASCII mode leaves it as it is
    return song.replace(b"\n", b"\r\n"), "Song.mid"


def meta_length(song):
    """A text meta event's one-byte length made two bytes that run past its track."""
    data = bytearray(song)
    for pos, length in tracks(data):
        end = pos + 8 + length
        for at, status, body, meta in events(data, pos + 8, end):
            if status == 0xFF and 0x01 <= meta <= 0x07 and data[body + 1] < 0x80:
                longer = end - body + 200
                data[body + 1:body + 2] = bytes([0x80 | longer >> 7, longer & 0x7F])
                set_length(data, pos, length + 1)
                return bytes(data), "Song.mid"
    return None


def macbinary_short(song):
    """MacBinary II whose data fork length is 100 bytes short, its CRC right."""
    name = b"Song.mid"
    head = bytearray(128)
    head[1] = len(name)
    head[2:2 + len(name)] = name
    head[65:73] = b"MidiSvlt"
    head[83:87] = struct.pack(">I", len(song) - 100)
    head[122] = head[123] = 129
    crc = 0
    for byte in head[:124]:
        crc ^= byte << 8
        for _ in range(8):
            crc = (crc << 1 ^ 0x1021 if crc & 0x8000 else crc << 1) & 0xFFFF
    head[124:126] = struct.pack(">H", crc)
    padding = b"\0" * (-len(song) % 128)
    return bytes(head) + song + padding, "Song.mid.bin"


def cut(song):
    """The file cut at 60 % of its length, inside a track."""
    return song[:len(song) * 6 // 10], "Song.mid"


def running_after_meta(song):
    """A channel event right after a meta event leaves its status to running status; a
    song that has this already is taken as it is."""
    data = bytearray(song)
    for pos, length in tracks(data):
        found = events(data, pos + 8, pos + 8 + length)
        for (_, status, _, _), (at, next_status, next_body, _) in zip(found, found[1:]):
            _, after_delta = vlq(data, at)
            if status in (0xF0, 0xF7, 0xFF) and next_status is not None and \
                    next_status < 0xF0 and after_delta == next_body:
                return song, "Song.mid"
    for pos, length in tracks(data):
        found = events(data, pos + 8, pos + 8 + length)
        last = None
        for (_, status, body, meta), (_, next_status, next_body, _) in zip(found, found[1:]):
            if status is not None and status < 0xF0:
                last = status
            if meta is not None and meta != 0x2F and next_status == last and \
                    data[next_body - 1] == last:
                del data[next_body - 1]
                set_length(data, pos, length - 1)
                return bytes(data), "Song.mid"
    return None


def rmid(song, riff_size, data_extra):
    body = b"RMID" + b"data" + struct.pack("<I", len(song) + data_extra) + song
    if len(song) % 2:
        body += b"\0"
    size = len(body) if riff_size is None else riff_size
    return b"RIFF" + struct.pack("<I", size) + body, "Song.rmi"


def notes(path):
    """Each note's track, time in ticks, channel and key, counted."""
    found = Counter()
    for number, track in enumerate(mido.MidiFile(path).tracks):
        now = 0
        for message in track:
            now += message.time
            if message.type == "note_on" and message.velocity > 0:
                found[(number, now, message.channel, message.note)] += 1
    return found


def notes_before(song, cut_at):
    """How many notes of the song start with an event that ends before byte cut_at."""
    count = 0
    for pos, length in tracks(song):
        found = events(song, pos + 8, pos + 8 + length)
        ends = [at for at, _, _, _ in found[1:]] + [pos + 8 + length]
        for (_, status, body, _), end in zip(found, ends):
            if status is not None and status & 0xF0 == 0x90 and end <= cut_at and \
                    song[end - 1] > 0:
                count += 1
    return count


def run(args, timeout=120):
    return subprocess.run(args, capture_output=True, timeout=timeout, text=True,
                          errors="replace", check=False)


def seconds_of(path):
    with wave.open(path) as audio:
        return audio.getnframes() / audio.getframerate(), audio.readframes(audio.getnframes())


def rendered(path, soundfont, folder, limit):
    """FluidSynth's renderer: ('ok', seconds) when it finished within limit, not silent."""
    out = os.path.join(folder, "fluid.wav")
    try:
        done = run(["fluidsynth", "-ni", "-q", "-g", "1", "-r", "8000", "-F", out, soundfont,
                    path], timeout=120)
    except subprocess.TimeoutExpired:
        return "never ends"
    if done.returncode != 0 or not os.path.exists(out):
        return "failed"
    length, frames = seconds_of(out)
    if length > limit:
        return f"{length:.0f} s"
    if max(frames, default=0) == 0:
        return "silent"
    return "ok"


def timidity(path, soundfont, folder):
    out = os.path.join(folder, "timidity.wav")
    config = os.path.join(folder, "timidity.cfg")
    with open(config, "w", encoding="ascii") as f:
        f.write(f"soundfont {soundfont}\n")
    try:
        done = run(["timidity", "-c", config, "-idq", "-Ow", "-s", "8000", "-o", out, path])
    except subprocess.TimeoutExpired:
        return "never ends"
    if done.returncode != 0 or not os.path.exists(out) or seconds_of(out)[0] < 0.5:
        return "refused"
    return "ok"


def players(path, soundfont, folder, limit):
    """What FluidSynth's renderer and TiMidity++ make of the file at path.

    Rendering takes most of this test's time. The players' verdicts depend on the file's
    bytes alone, so where SVELTOR_VERDICTS names a folder they are kept there by the bytes'
    hash: the sanitized build's run, which mends to the same bytes, reuses the plain
    build's, and any file mended differently is rendered anew.
    """
    kept = os.environ.get("SVELTOR_VERDICTS")
    key = None
    if kept:
        digest = hashlib.sha256()
        with open(path, "rb") as f:
            digest.update(f.read())
        digest.update(f"{soundfont}\0{limit:.6f}".encode())
        key = os.path.join(kept, digest.hexdigest())
        try:
            with open(key, encoding="ascii") as f:
                return tuple(json.load(f))
        except (OSError, ValueError):
            pass
    verdicts = (rendered(path, soundfont, folder, limit), timidity(path, soundfont, folder))
    if key:
        os.makedirs(kept, exist_ok=True)
        with tempfile.NamedTemporaryFile("w", dir=kept, delete=False, encoding="ascii") as f:
            json.dump(verdicts, f)
        os.replace(f.name, key)
    return verdicts


def judge(tool, song_path, other, kind, make, soundfont):
    """One damaged copy of one song: its row's cells, and what failed."""
    with open(song_path, "rb") as f:
        song = f.read()
    made = make(song, other)
    if made is None:
        return None
    damaged, name = made
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, name)
        with open(path, "wb") as f:
            f.write(damaged)
        reference = os.path.join(folder, "reference.mid")
        shutil.copy(song_path, reference)
        told = run([tool, "-n", "--json", path])
        report = json.loads(told.stdout.splitlines()[0]) if told.stdout else {}
        damage = report.get("damage") or []
        # A wrapper whose sizes are wrong yields to the MIDI chunks: nothing to mend.
        if kind in WRAPPERS:
            diagnosed = report.get("outcome") == "would-convert"
        else:
            diagnosed = bool(damage) and all(d["mendable"] for d in damage)
        done = run([tool, "--repair", "--backup=none", "--json", path])
        result = json.loads(done.stdout.splitlines()[0]) if done.stdout else {}
        after = result.get("path_after") or os.path.join(folder, "Song.mid")
        failures = []
        row = {"diagnosed": diagnosed, "mended": done.returncode == 0 and result.get(
            "outcome") == "converted"}
        if not diagnosed:
            failures.append(f"not diagnosed as mendable: {told.stdout.strip()}")
        if not row["mended"]:
            failures.append(f"not mended: {done.stdout.strip()} {done.stderr.strip()}")
            return row, failures
        try:
            got = notes(after)
            row["mido"] = "ok"
        except Exception as e:  # mido's refusal, whatever it is
            row["mido"] = "refused"
            failures.append(f"mido refuses it: {e}")
            return row, failures
        want = notes(reference)
        invented = sum((got - want).values())
        kept = sum((got & want).values())
        row["kept"] = f"{kept}/{sum(want.values())}"
        row["invented"] = invented
        if invented:
            failures.append(f"{invented} notes made up")
        if kind != "cut" and kept != sum(want.values()):
            failures.append(f"notes lost: {row['kept']} kept")
        if kind == "cut":
            # Every note whose event lies whole before the cut, and no other.
            before = notes_before(song, len(damaged))
            row["kept"] = f"{kept}/{before}"
            if kept != before:
                failures.append(f"{kept} notes kept of the {before} before the cut")
        if kind == "ftp-ascii" and running_after_meta(song) != (song, "Song.mid"):
            with open(after, "rb") as f:
                if f.read() != song:
                    failures.append("FTP's damage not undone byte for byte")
        limit = mido.MidiFile(reference).length + TAIL_SECONDS
        row["fluidsynth"], row["timidity"] = players(after, soundfont, folder, limit)
        if row["fluidsynth"] != "ok":
            failures.append(f"FluidSynth: {row['fluidsynth']}")
        if row["timidity"] != "ok":
            failures.append(f"TiMidity++: {row['timidity']}")
        return row, failures


WRAPPERS = ("macbinary-short", "rmid-riff-size-0", "rmid-data-too-large")
KINDS = [
    ("length-short", lambda s, o: length_short(s)),
    ("joined-song", joined),
    ("ftp-ascii", lambda s, o: ftp_ascii(s)),
    ("meta-length", lambda s, o: meta_length(s)),
    ("macbinary-short", lambda s, o: macbinary_short(s)),
    ("cut", lambda s, o: cut(s)),
    ("running-after-meta", lambda s, o: running_after_meta(s)),
    ("rmid-riff-size-0", lambda s, o: rmid(s, 0, 0)),
    ("rmid-data-too-large", lambda s, o: rmid(s, None, 1000)),
]


def main():
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    tool, folder, soundfont = sys.argv[1:]
    songs = sorted(os.path.join(folder, f) for f in os.listdir(folder) if f.endswith(".mid"))
    with open(songs[-1], "rb") as f:
        other = f.read()
    failed = 0
    print("| damage | songs | diagnosed | mended | mido | FluidSynth | TiMidity++ | notes kept "
          "| notes invented |")
    print("|---|---|---|---|---|---|---|---|---|")
    for kind, make in KINDS:
        rows = []
        for song in songs:
            judged = judge(tool, song, other, kind, make, soundfont)
            if judged is None:
                continue
            row, failures = judged
            rows.append(row)
            for failure in failures:
                failed += 1
                print(f"FAILED {kind} {os.path.basename(song)}: {failure}", file=sys.stderr)
        count = len(rows)

        def tally(key, good="ok"):
            return f"{sum(1 for r in rows if r.get(key) in (good, True))}/{count}"

        kept = [r["kept"].split("/") for r in rows if "kept" in r]
        print(f"| {kind} | {count} | {tally('diagnosed')} | {tally('mended')} | "
              f"{tally('mido')} | {tally('fluidsynth')} | {tally('timidity')} | "
              f"{sum(int(k) for k, _ in kept)}/{sum(int(n) for _, n in kept)} | "
              f"{sum(r.get('invented', 0) for r in rows)} |")
    print(f"{len(KINDS)} kinds: {'0 failed' if failed == 0 else f'{failed} checks failed'}")
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()

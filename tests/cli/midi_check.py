#!/usr/bin/python3
"""Checks a mended MIDI file with readers that are not ours.

    midi_check.py same MENDED REFERENCE [TRACK:COUNT]
        mido reads both; every track's notes, controllers, tempos and other events, at
        their times in ticks, must be equal, End of Track aside. TRACK:COUNT leaves the
        last COUNT events of track TRACK (from 1) out of the reference first: the events
        a cut-off track lost; the mended track may then end with Note Offs for the notes
        the cut left sounding.
    midi_check.py sounds MIDI SOUNDFONT
        FluidSynth's own player renders the file; its audio must not be silent.
Says what differs, and exits 1, when the check fails.
"""
import array
import os
import subprocess
import sys
import tempfile
import wave

import mido


def events(path):
    song = mido.MidiFile(path)
    tracks = []
    for track in song.tracks:
        now = 0
        found = []
        for message in track:
            now += message.time
            if message.is_meta and message.type == "end_of_track":
                continue
            found.append((now, str(message.copy(time=0))))
        tracks.append(found)
    return song.ticks_per_beat, tracks


def same(mended, reference, drop=None):
    division, got = events(mended)
    ref_division, want = events(reference)
    if drop:
        track, count = (int(v) for v in drop.split(":"))
        want[track - 1] = want[track - 1][:len(want[track - 1]) - count]
        tail = got[track - 1][len(want[track - 1]):]
        if all(" velocity=0 " in event and event.startswith(("note_off", "note_on"))
               for _, event in tail):
            got[track - 1] = got[track - 1][:len(want[track - 1])]
    problems = []
    if division != ref_division:
        problems.append(f"ticks per beat {division}, not {ref_division}")
    if len(got) != len(want):
        problems.append(f"{len(got)} tracks, not {len(want)}")
    for number, (a, b) in enumerate(zip(got, want), 1):
        if a != b:
            for i, (x, y) in enumerate(zip(a + [None] * len(b), b + [None] * len(a))):
                if x != y:
                    problems.append(f"track {number}, event {i}: {x} where {y} was")
                    break
    if problems:
        sys.exit("; ".join(problems))
    print(f"{sum(len(t) for t in got)} events equal in {len(got)} tracks")


def sounds(path, soundfont):
    with tempfile.TemporaryDirectory() as folder:
        out = os.path.join(folder, "out.wav")
        subprocess.run(["fluidsynth", "-ni", "-q", "-g", "1", "-r", "22050", "-F", out,
                        soundfont, path], check=True, stdout=subprocess.DEVNULL)
        with wave.open(out) as audio:
            samples = array.array("h", audio.readframes(audio.getnframes()))
    peak = max((abs(s) for s in samples), default=0)
    if peak < 100:
        sys.exit(f"silent: peak {peak} in {len(samples)} samples")
    print(f"peak {peak} in {len(samples)} samples")


if __name__ == "__main__":
    args = sys.argv[1:]
    if len(args) in (3, 4) and args[0] == "same":
        same(*args[1:])
    elif len(args) == 3 and args[0] == "sounds":
        sounds(args[1], args[2])
    else:
        sys.exit(__doc__)

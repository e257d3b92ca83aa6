"""Running the vorn executables over folder trees and reading exactly what
they print; the folder trees the end-to-end tests share."""
import os
import pty
import re
import subprocess
import tty

import numpy as np

from tests import audiogen as ag

WORKERS = len(os.sched_getaffinity(0))
FILTER = "kiwi-vorn-v4"

_LOG = re.compile(rb"\r\x1b\[K([^\r\n]*)\n")
_PROGRESS = re.compile(rb"\r(\d+)/(\d+) files  (\d+)x realtime")
_ELAPSED = re.compile(
    r"elapsed: (?:\d+h\d+m|\d+m)?(?:\d+(?:\.\d+)?s|[1-9]\d{0,2}ms|0s)  "
    r"\((\d+)x realtime, (\d+) workers\)")


def as_unprivileged(cmd):
    """cmd as it runs without the privilege to read or write any folder: as
    is for a user who is not root, as the user nobody for root."""
    if os.geteuid() != 0:
        return cmd
    return ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", *cmd]


def run(exe, folder, cwd=None, cpus=None, timeout=600):
    cmd = [exe, str(folder)]
    if cpus is not None:
        cmd = ["taskset", "-c", cpus] + cmd
    return subprocess.run(cmd, capture_output=True, cwd=cwd, timeout=timeout)


def parse_stderr(data, listed, folder=None):
    """The log lines of a run whose error stream is a file or a pipe, after
    checking its whole form: plain lines, each ending in a line feed, with no
    carriage return, no terminal sequence and no progress line; once the
    walk's warnings are out, one line names the listed files and the folder
    (folder, when given, as the run was given it). That line is left out."""
    assert b"\r" not in data and b"\x1b" not in data, data[:200]
    assert data.endswith(b"\n"), data[-80:]
    lines = data[:-1].decode().split("\n")
    at = [i for i, l in enumerate(lines) if l.startswith("listed ")]
    assert at, lines
    assert all(l.startswith("warning: ") for l in lines[:at[0]]), lines
    m = re.fullmatch(r"listed (\d+) files under (.*)", lines[at[0]])
    assert m, lines[at[0]]
    assert int(m.group(1)) == listed, lines[at[0]]
    if folder is not None:
        assert m.group(2) == str(folder), lines[at[0]]
    return lines[:at[0]] + lines[at[0] + 1:]


def parse_terminal_stderr(data, listed):
    """The log lines (text between "\\r\\033[K" and the line feed) of a run
    whose error stream is a terminal, after checking its whole form: every
    byte belongs to a log line or to a progress line "\\r%d/%d files  %.0fx
    realtime" about the listed files, and the stream ends by erasing the
    progress line."""
    assert data.endswith(b"\r\x1b[K"), data[-80:]
    body = data[:-4]
    lines, progress = [], []
    pos = 0
    while pos < len(body):
        m = _LOG.match(body, pos) or _PROGRESS.match(body, pos)
        assert m, f"unexpected bytes at {pos}: {body[pos:pos + 80]!r}"
        if m.re is _LOG:
            lines.append(m.group(1).decode())
        else:
            progress.append(int(m.group(1)))
            assert int(m.group(2)) == listed, m.group(0)
        pos = m.end()
    if listed:
        # The first result always shows a line; counts only grow.
        assert progress and progress[0] == 1
        assert progress == sorted(progress) and progress[-1] <= listed
    else:
        assert not progress
    return lines


def run_on_terminal(exe, folder, timeout=600):
    """Runs exe over folder with its error stream on a pseudo-terminal (raw,
    so the bytes arrive as written) and its output stream on a pipe: the
    exit status, the output and the error stream."""
    master, slave = pty.openpty()
    tty.setraw(slave)
    try:
        proc = subprocess.Popen([exe, str(folder)], stdout=subprocess.PIPE, stderr=slave)
    finally:
        os.close(slave)
    err = b""
    while True:
        try:
            chunk = os.read(master, 65536)
        except OSError:  # the terminal's other side is closed
            break
        if not chunk:
            break
        err += chunk
    os.close(master)
    out = proc.stdout.read()
    proc.stdout.close()
    proc.wait(timeout=timeout)
    return proc.returncode, out, err


def summary(done, failed, truncated, written, hours, calls, already=0):
    """The summary's fixed lines (all but the elapsed line) for a model that
    is no dummy; calls maps label keys to counts, already counts the files
    an earlier run finished."""
    keys = "".join(f"  {k} {calls[k]}" for k in sorted(calls, key=lambda k: k.encode()))
    return (f"model: {FILTER}\n"
            f"files: {done} done, {already} already done, {failed} failed, {truncated} truncated; "
            f".data written: {written}\n"
            f"audio: {hours} hours\n"
            f"calls: {sum(calls.values())}{keys}\n")


def split_summary(stdout, workers=WORKERS):
    """The summary's fixed lines, after checking the elapsed line's form and
    worker count."""
    text = stdout.decode()
    assert text.endswith("\n")
    head, _, last = text[:-1].rpartition("\n")
    m = _ELAPSED.fullmatch(last)
    assert m, last
    assert int(m.group(2)) == workers
    return head + "\n"


def tree_files(root):
    """Every file below root (links included, not followed into folders) with
    its bytes, or the link target for a link."""
    out = {}
    for dirpath, dirnames, filenames in os.walk(root):
        for name in dirnames + filenames:
            p = os.path.join(dirpath, name)
            rel = os.path.relpath(p, root)
            if os.path.islink(p):
                out[rel] = ("link", os.readlink(p))
            elif os.path.isfile(p):
                with open(p, "rb") as f:
                    out[rel] = f.read()
    return out


# --- the mixed folder -----------------------------------------------------

# A tone from 1 to 4 s of an 8 s file lies in windows 0 and 1 only (a
# second away from the edges of windows 2 and up): one call from 0 to 7.5 s.
SECONDS = 8
FIRST_CALL = (0, 7.5)


def _tone(freqs, rate, channels=1, amp=0.3, seconds=SECONDS, start=1.0, end=4.0):
    return ag.tones(seconds, rate, *[(f, start, end) for f in freqs], amp=amp, channels=channels)


FEMALE, MALE, DUET, UNKNOWN = ("Kiwi", "Female"), ("Kiwi", "Male"), ("Kiwi", "Duet"), \
    ("Don't Know", "")


def mixed_folder(root):
    """Writes a folder of every supported format, nesting, hidden entries,
    links and names that are not selected. Returns the paths vorn lists
    (relative to root, in its order) and, for those with calls, the exact
    annotation file expected beside them."""
    root.mkdir(exist_ok=True)
    (root / "sub" / "deeper").mkdir(parents=True)
    (root / ".cache").mkdir()
    f, m = ag.FEMALE, ag.MALE

    files = {
        # name: (bytes, source rate, labels of its calls)
        "B.wav": (ag.wav(_tone([f], 16000), 16000, "pcm16"), 16000, [FEMALE]),
        "a.wav": (ag.wav(_tone([m], 44100, 2), 44100, "pcm24"), 44100, [MALE]),
        "c.WAV": (ag.wav(_tone([f, m], 48000), 48000, "pcm32"), 48000, [DUET]),
        "d.wav": (ag.wav(_tone([ag.OTHER], 22050), 22050, "float32"), 22050, [UNKNOWN]),
        "e.wav": (ag.wav(_tone([f], 32000, 2), 32000, "pcm24", extensible=True), 32000, [FEMALE]),
        "f.wav": (ag.wav(_tone([m], 24000), 24000, "float32", extensible=True), 24000, [MALE]),
        "g.flac": (ag.flac(_tone([f], 8000), 8000, 16), 8000, [FEMALE]),
        "h.FLAC": (ag.flac(_tone([f, m], 96000, 2), 96000, 24), 96000, [DUET]),
        "quiet.wav": (ag.wav(_tone([f], 11025, amp=0.01), 11025, "pcm16"), 11025, []),
        "silence.flac": (ag.flac(np.zeros(SECONDS * 16000), 16000, 16), 16000, []),
        "sub/deeper/x.flac": (ag.flac(_tone([f], 44100, 2), 44100, 16), 44100, [FEMALE]),
    }
    # Two calls 27 s apart in one 40 s file: windows 0-1 and 11-13.
    two = ag.tones(40, 16000, (f, 1.0, 4.0), (m, 31.0, 34.0))
    expected = {}
    for name, (data, rate, labels) in files.items():
        (root / name).write_bytes(data)
        if labels:
            expected[name] = ag.data_file(SECONDS, [(*FIRST_CALL, rate, *labels[0])])
    (root / "sub/two.wav").write_bytes(ag.wav(two, 16000))
    expected["sub/two.wav"] = ag.data_file(40, [(0, 7.5, 16000, *FEMALE),
                                                (27.5, 37.5, 16000, *MALE)])

    # Hidden entries are passed over, whatever they hold.
    (root / ".hidden.wav").write_bytes(files["B.wav"][0])
    (root / ".cache/y.wav").write_bytes(files["B.wav"][0])
    # The link's own name decides, its target's content is decoded.
    (root / "raw.bin").write_bytes(ag.wav(_tone([f], 8000), 8000))
    os.symlink("raw.bin", root / "raw-link.wav")
    expected["raw-link.wav"] = ag.data_file(SECONDS, [(*FIRST_CALL, 8000, *FEMALE)])
    os.symlink("sub/deeper/x.flac", root / "link.wav")
    expected["link.wav"] = ag.data_file(SECONDS, [(*FIRST_CALL, 44100, *FEMALE)])
    os.symlink("B.wav", root / "wav-link.txt")
    os.symlink("nowhere.wav", root / "dangling.wav")
    os.symlink("sub", root / "dirlink")  # never entered: sub is not listed twice
    for name in ("notes.txt", "x.wav.bak", "y.wave", "noext", "dot."):
        (root / name).write_bytes(files["B.wav"][0])
    os.mkfifo(root / "fifo.wav")

    listed = ["B.wav", "a.wav", "c.WAV", "d.wav", "e.wav", "f.wav", "g.flac", "h.FLAC",
              "link.wav", "quiet.wav", "raw-link.wav", "silence.flac", "sub/deeper/x.flac",
              "sub/two.wav"]
    return listed, expected


MIXED_CALLS = {"Kiwi/Female": 7, "Kiwi/Male": 3, "Kiwi/Duet": 2, "Don't Know": 1}
MIXED_SECONDS = 13 * SECONDS + 40


def varied_folder(root, count, seed=1):
    """count short files of assorted rates, formats and tones (some with no
    call), for runs whose outputs are compared with each other."""
    rng = np.random.default_rng(seed)
    rates = [8000, 11025, 16000, 22050, 24000, 32000, 44100, 48000, 96000]
    kinds = ["pcm16", "pcm24", "pcm32", "float32", "flac16", "flac24"]
    freqs = [[ag.FEMALE], [ag.MALE], [ag.FEMALE, ag.MALE], [ag.OTHER], []]
    root.mkdir(exist_ok=True)
    for i in range(count):
        rate = int(rng.choice(rates))
        kind = kinds[i % len(kinds)]
        seconds = float(rng.choice([6, 9, 13]))
        start = float(rng.uniform(0.2, seconds - 3))
        x = ag.tones(seconds, rate, *[(f, start, start + 2.5) for f in freqs[i % len(freqs)]],
                     channels=1 + i % 2)
        sub = root / f"d{i % 4}"
        sub.mkdir(exist_ok=True)
        if kind.startswith("flac"):
            (sub / f"f{i:03d}.flac").write_bytes(ag.flac(x, rate, int(kind[4:])))
        else:
            (sub / f"f{i:03d}.wav").write_bytes(ag.wav(x, rate, kind))

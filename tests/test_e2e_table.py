"""vorn-table over a small archive: annotation files written by vorn and
reviewed by a person, recordings without calls, timestamped and untimed
names, a bad annotation file, a file that is not audio and a cut-short WAV.
Every table is compared byte for byte, and the archive must be left exactly
as it was. Run on the Release build and on the ASan+UBSan build."""
import csv
import io
import json
import os
import pathlib
import pwd
import shutil
import subprocess
import tempfile

import numpy as np
import pytest

from tests import audiogen as ag
from tests import e2e

RATE = 8000
VORN = '"filter":"kiwi-vorn-v4"'


def _label(species, calltype="", certainty=70, filt=VORN, extra=""):
    parts = []
    if calltype:
        parts.append(f'"calltype":"{calltype}"')
    parts.append(f'"certainty":{certainty}')
    if extra:
        parts.append(extra)
    if filt:
        parts.append(filt)
    parts.append(f'"species":"{species}"')
    return "{" + ",".join(parts) + "}"


AUTO = '{"Duration":%s,"Operator":"Auto","Reviewer":"None"}'

# name: (audio bytes, annotation text or None)
def _archive():
    silence = lambda s: np.zeros(int(s * RATE))
    short = ag.wav(silence(2), RATE)
    return {
        "a,b.wav": (ag.wav(silence(1), RATE),
                    "[" + AUTO % 1 + ',[0.5,1,0,8000,[' + _label("Kiwi", "Male") + "]]]"),
        # A segment of six elements: not read at all.
        "bad/20241103_220000.wav": (ag.wav(silence(1), RATE),
                                    '[{"Operator":"Auto"},[1,2,0,8000,[],7]]'),
        "broken.wav": (b"not audio at all", None),
        "n1/20241103_230000.wav": (short, None),
        # 45 minutes from 21:30: half an hour in hour 21, a quarter in hour 22.
        # Segments stored out of order.
        "n1/SMA01_20241103_213000.flac": (
            ag.flac(silence(2700), RATE, 16),
            "[" + AUTO % 2700
            + ',[2000,2005,0,8000,[' + _label("Kiwi", "Duet") + "]]"
            + ',[100,107.5,0,8000,[' + _label("Kiwi", "Male") + "]]"
            + ',[1795,1802.5,0,8000,[' + _label("Kiwi", "Female") + "]]]"),
        # 40 minutes from 11:30: the noon in between starts the next night.
        "n1/SMA01_20241104_113000.flac": (
            ag.flac(silence(2400), RATE, 16),
            "[" + AUTO % 2400 + ',[1850,1855,0,8000,[' + _label("Don't Know", certainty=0)
            + "]]]"),
        # Reviewed: the detector's label kept beside the reviewer's, and a
        # box the reviewer drew (no filter).
        "n2/20241103T220000.wav": (
            short,
            '[{"Duration":2,"Operator":"Auto","Reviewer":"Jo"}'
            + ',[1,6,0,8000,[' + _label("Kiwi", "Female", 100, '"filter":"M"') + ","
            + _label("Don't Know", certainty=0) + "]]"
            + ',[0.25,1.5,500,3000,[' + _label("Morepork", certainty=90, filt="",
                                                 extra='"comment":"near, loud"') + "]]]"),
        "notime.wav": (short,
                       "[" + AUTO % 2 + ',[0,5,0,8000,[' + _label("Kiwi", "Female") + "]]]"),
        # Declares two seconds, holds half of one.
        "trunc.wav": (ag.truncate_data(ag.wav(silence(0.5), RATE), 2 * 2 * RATE), None),
        ".hidden.wav": (short, "[" + AUTO % 2 + ',[0,5,0,8000,[' + _label("Kiwi") + "]]]"),
        "notes.txt": (b"field notes", None),
    }


@pytest.fixture
def archive(tmp_path):
    root = tmp_path / "archive"
    for name, (audio, data) in _archive().items():
        p = root / name
        p.parent.mkdir(parents=True, exist_ok=True)
        p.write_bytes(audio)
        if data is not None:
            json.loads(data)  # the fixture itself is valid JSON
            (root / (name + ".data")).write_text(data)
    before = e2e.tree_files(root)
    yield tmp_path
    assert e2e.tree_files(root) == before, "vorn-table changed the archive"


def _run(exe, cwd, *args):
    return subprocess.run([exe, *args], cwd=cwd, capture_output=True, timeout=120)


BAD_DATA = ("FAILED archive/bad/20241103_220000.wav.data: invalid segment 1 in "
            "archive/bad/20241103_220000.wav.data: segment has 6 elements, want exactly 5\n")
BROKEN = "FAILED archive/broken.wav: archive/broken.wav: not a WAV or FLAC file\n"
MIXED = ('warning: the labels of 3 filters are counted together: "M" 1, "kiwi-vorn-v4" 7, '
         "no filter 1; --filter NAME keeps one alone\n")
UNTIMED = ('warning: 4 recordings without a start time in their names (the first: '
           'archive/a,b.wav) are counted under "unknown"\n')

SEGMENTS = """\
recording,start_s,end_s,species,calltype,certainty,filter,reviewer,recording_start
"a,b.wav",0.5,1,Kiwi,Male,70,kiwi-vorn-v4,None,
n1/SMA01_20241103_213000.flac,100,107.5,Kiwi,Male,70,kiwi-vorn-v4,None,2024-11-03T21:30:00
n1/SMA01_20241103_213000.flac,1795,1802.5,Kiwi,Female,70,kiwi-vorn-v4,None,2024-11-03T21:30:00
n1/SMA01_20241103_213000.flac,2000,2005,Kiwi,Duet,70,kiwi-vorn-v4,None,2024-11-03T21:30:00
n1/SMA01_20241104_113000.flac,1850,1855,Don't Know,,0,kiwi-vorn-v4,None,2024-11-04T11:30:00
n2/20241103T220000.wav,0.25,1.5,Morepork,,90,,Jo,2024-11-03T22:00:00
n2/20241103T220000.wav,1,6,Don't Know,,0,kiwi-vorn-v4,Jo,2024-11-03T22:00:00
n2/20241103T220000.wav,1,6,Kiwi,Female,100,M,Jo,2024-11-03T22:00:00
notime.wav,0,5,Kiwi,Female,70,kiwi-vorn-v4,None,
"""

FILES = """\
recording,recording_start,format,duration_s,rate_hz,channels,header,annotation,reviewer,filters,status,message,calls,Don't Know,Kiwi/Duet,Kiwi/Female,Kiwi/Male,Morepork
"a,b.wav",,wav,1.000,8000,1,ok,yes,None,kiwi-vorn-v4,calls,,1,0,0,0,1,0
bad/20241103_220000.wav,2024-11-03T22:00:00,wav,1.000,8000,1,ok,unreadable,,,no calls or not run,,0,0,0,0,0,0
broken.wav,,,,,,unreadable,no,,,no calls or not run,,0,0,0,0,0,0
n1/20241103_230000.wav,2024-11-03T23:00:00,wav,2.000,8000,1,ok,no,,,no calls or not run,,0,0,0,0,0,0
n1/SMA01_20241103_213000.flac,2024-11-03T21:30:00,flac,2700.000,8000,1,ok,yes,None,kiwi-vorn-v4,calls,,3,0,1,1,1,0
n1/SMA01_20241104_113000.flac,2024-11-04T11:30:00,flac,2400.000,8000,1,ok,yes,None,kiwi-vorn-v4,calls,,1,1,0,0,0,0
n2/20241103T220000.wav,2024-11-03T22:00:00,wav,2.000,8000,1,ok,yes,Jo,M;kiwi-vorn-v4,calls,,3,1,0,1,0,1
notime.wav,,wav,2.000,8000,1,ok,yes,None,kiwi-vorn-v4,calls,,1,0,0,1,0,0
trunc.wav,,wav,0.500,8000,1,truncated,no,,,no calls or not run,,0,0,0,0,0,0
"""

HOURLY = """\
folder,night,hour,recordings,recorded_s,calls,Don't Know,Kiwi/Duet,Kiwi/Female,Kiwi/Male,Morepork
.,unknown,unknown,4,3.500,2,0,0,1,1,0
bad,2024-11-03,2024-11-03T22:00,1,1.000,0,0,0,0,0,0
n1,2024-11-03,2024-11-03T21:00,1,1800.000,2,0,0,1,1,0
n1,2024-11-03,2024-11-03T22:00,1,900.000,1,0,1,0,0,0
n1,2024-11-03,2024-11-03T23:00,1,2.000,0,0,0,0,0,0
n1,2024-11-03,2024-11-04T11:00,1,1800.000,0,0,0,0,0,0
n1,2024-11-04,2024-11-04T12:00,1,600.000,1,1,0,0,0,0
n2,2024-11-03,2024-11-03T22:00,1,2.000,3,1,0,1,0,1
"""

# The detector's labels alone, tab-separated.
SEGMENTS_VORN_TSV = """\
recording\tstart_s\tend_s\tspecies\tcalltype\tcertainty\tfilter\treviewer\trecording_start
a,b.wav\t0.5\t1\tKiwi\tMale\t70\tkiwi-vorn-v4\tNone\t
n1/SMA01_20241103_213000.flac\t100\t107.5\tKiwi\tMale\t70\tkiwi-vorn-v4\tNone\t2024-11-03T21:30:00
n1/SMA01_20241103_213000.flac\t1795\t1802.5\tKiwi\tFemale\t70\tkiwi-vorn-v4\tNone\t2024-11-03T21:30:00
n1/SMA01_20241103_213000.flac\t2000\t2005\tKiwi\tDuet\t70\tkiwi-vorn-v4\tNone\t2024-11-03T21:30:00
n1/SMA01_20241104_113000.flac\t1850\t1855\tDon't Know\t\t0\tkiwi-vorn-v4\tNone\t2024-11-04T11:30:00
n2/20241103T220000.wav\t1\t6\tDon't Know\t\t0\tkiwi-vorn-v4\tJo\t2024-11-03T22:00:00
notime.wav\t0\t5\tKiwi\tFemale\t70\tkiwi-vorn-v4\tNone\t
"""

# The reviewer's labels alone, by the hour.
HOURLY_M = """\
folder,night,hour,recordings,recorded_s,calls,Kiwi/Female
.,unknown,unknown,4,3.500,0,0
bad,2024-11-03,2024-11-03T22:00,1,1.000,0,0
n1,2024-11-03,2024-11-03T21:00,1,1800.000,0,0
n1,2024-11-03,2024-11-03T22:00,1,900.000,0,0
n1,2024-11-03,2024-11-03T23:00,1,2.000,0,0
n1,2024-11-03,2024-11-04T11:00,1,1800.000,0,0
n1,2024-11-04,2024-11-04T12:00,1,600.000,0,0
n2,2024-11-03,2024-11-03T22:00,1,2.000,1,1
"""


@pytest.mark.parametrize("args, stdout, stderr", [
    ([], SEGMENTS, BAD_DATA + MIXED),
    (["--files"], FILES, BAD_DATA + BROKEN + MIXED),
    (["--hourly"], HOURLY, BAD_DATA + BROKEN + UNTIMED + MIXED),
    (["--filter", "kiwi-vorn-v4", "--format", "tsv"], SEGMENTS_VORN_TSV, BAD_DATA),
    (["--hourly", "--filter=M"], HOURLY_M, BAD_DATA + BROKEN + UNTIMED),
    # A filter no label has: an empty table, and a warning that says so.
    (["--filter", "kiwi-vorn-v5"], SEGMENTS.split("\n")[0] + "\n",
     BAD_DATA + 'warning: no label has the filter "kiwi-vorn-v5" (labels found: "M" 1, '
     '"kiwi-vorn-v4" 7, no filter 1)\n'),
], ids=["segments", "files", "hourly", "filter-tsv", "hourly-filter", "unknown-filter"])
def test_tables(vorn_table, archive, args, stdout, stderr):
    r = _run(vorn_table, archive, *args, "archive")
    assert r.stderr.decode() == stderr
    assert r.stdout.decode() == stdout
    assert r.returncode == 0


def test_start_times_from_recorders_names_and_from_a_pattern(vorn_table, tmp_path):
    root = tmp_path / "names"
    root.mkdir()
    two = ag.wav(np.zeros(2 * RATE), RATE)
    call = lambda start: "[" + AUTO % 2 + f',[{start},{start + 5},0,8000,[' + _label("Kiwi", "Male") + "]]]"
    for name, data in {
        "RFPT-LPA-20111126214502-240-60-KR6.wav": call(0.5),  # DOC: 14 digits between dashes
        "SMA01-20240312_213000.wav": call(1),
        "SM4_20240312_213000_000.wav": None,  # a Song Meter split
        "odd_03.11.2024_2105.wav": None,  # the pattern's own form only
        "20241303_210000.wav": None,  # month 13
    }.items():
        (root / name).write_bytes(two)
        if data:
            (root / (name + ".data")).write_text(data)
    header = "folder,night,hour,recordings,recorded_s,calls,Kiwi/Male\n"
    r = _run(vorn_table, tmp_path, "--hourly", "names")
    assert (r.returncode, r.stdout.decode(), r.stderr.decode()) == (0, header + """\
.,2011-11-26,2011-11-26T21:00,1,2.000,1,1
.,2024-03-12,2024-03-12T21:00,2,4.000,1,1
.,unknown,unknown,2,4.000,0,0
""", 'warning: 2 recordings without a start time in their names (the first: '
     'names/20241303_210000.wav) are counted under "unknown"\n'
     "warning: 1 of them hold an impossible or ambiguous start time in their names "
     "(the first: names/20241303_210000.wav: no such date or time)\n")
    # The pattern alone reads the names: the DOC excerpt starts 240 s into its
    # recording, and odd_ now has a time too.
    r = _run(vorn_table, tmp_path, "--files", "--time-from", "*_%d.%m.%Y_%H%M", "names")
    starts = {row["recording"]: row["recording_start"] for row in csv.DictReader(io.StringIO(r.stdout.decode()))}
    assert starts == {"20241303_210000.wav": "", "RFPT-LPA-20111126214502-240-60-KR6.wav": "",
                      "SM4_20240312_213000_000.wav": "", "SMA01-20240312_213000.wav": "",
                      "odd_03.11.2024_2105.wav": "2024-11-03T21:05:00"}
    r = _run(vorn_table, tmp_path, "--time-from=*-%Y%m%d%H%M%S-%O-*", "names")
    assert r.stdout.decode().split("\n")[1].endswith(",2011-11-26T21:49:02")
    r = _run(vorn_table, tmp_path, "--time-from", "%Y%m%d", "names")
    assert r.returncode == 2
    assert r.stderr.startswith(b'vorn-table: time pattern "%Y%m%d" needs each of %Y, %m, %d, %H and %M\n')


def test_effort_table_with_the_log_of_a_run(vorn_table, testmodel):
    # A run over a site: a recording with calls, one without, one at a rate
    # vorn does not take, a folder the run could not list; a recording added
    # after the run; then a rerun. The table tells each apart from the
    # saved error streams, with vorn and vorn-table given the folder in
    # different forms.
    top = pathlib.Path(tempfile.mkdtemp(prefix="vorn-effort-"))
    try:
        site = top / "site"
        (site / "locked").mkdir(parents=True)
        (site / "tone.wav").write_bytes(ag.wav(ag.tones(8, 8000, (ag.FEMALE, 1.0, 4.0)), 8000))
        (site / "quiet.wav").write_bytes(ag.wav(np.zeros(8 * 8000), 8000))
        (site / "rate12k.wav").write_bytes(ag.wav(np.zeros(12000), 12000))
        (site / "locked/x.wav").write_bytes(ag.wav(np.zeros(8000), 8000))
        top.chmod(0o755)
        (site / "locked").chmod(0o700 if os.geteuid() == 0 else 0)
        if os.geteuid() == 0:
            os.chown(site, pwd.getpwnam("nobody").pw_uid, -1)

        def vorn_run(log):
            with open(top / log, "wb") as err:
                r = subprocess.run(e2e.as_unprivileged([testmodel, str(site)]), stderr=err,
                                   stdout=subprocess.DEVNULL, timeout=600)
            assert r.returncode == 0

        def statuses(*args):
            r = _run(vorn_table, top, "--files", *args, "site")
            assert r.returncode == 0, r.stderr
            return {row["recording"]: (row["status"], row["message"])
                    for row in csv.DictReader(io.StringIO(r.stdout.decode()))}

        vorn_run("run1.err")
        (site / "late.wav").write_bytes(ag.wav(np.zeros(8000), 8000))
        vorn_run("run2.err")
        locked = f"open {site}/locked: permission denied"
        rate = (f"{site}/rate12k.wav: resample: unsupported sample rate 12000 Hz (supported: "
                "[8000 11025 16000 22050 24000 32000 44100 48000 96000])")
        first = statuses("--log", str(top / "run1.err"))
        assert first == {
            "late.wav": ("not in the log", ""),
            "quiet.wav": ("no calls", ""),
            "rate12k.wav": ("failed", rate),
            "tone.wav": ("calls", ""),
            "locked/": ("failed", locked),
            **({"locked/x.wav": ("failed", "its folder could not be listed: " + locked)}
               if os.geteuid() == 0 else {}),
        }
        second = statuses("--log=run2.err")
        assert second["tone.wav"] == ("already done", "")
        assert second["late.wav"] == ("no calls", "")
        assert second["rate12k.wav"] == first["rate12k.wav"]
        # Without the log the table claims no more than the files show.
        plain = statuses()
        assert {k: v[0] for k, v in plain.items()} == {
            "late.wav": "no calls or not run", "quiet.wav": "no calls or not run",
            "rate12k.wav": "no calls or not run", "tone.wav": "calls",
            **({"locked/x.wav": "no calls or not run"} if os.geteuid() == 0 else {})}
        # The locked folder opened, a third run lists it. In logs joined
        # with the first run's, the later run's word holds, also where it
        # says nothing: what it processed without a problem is no longer
        # taken for failed.
        (site / "locked").chmod(0o777)  # open to the run's user, also as nobody
        vorn_run("run3.err")
        unlisted = ("failed", "its folder could not be listed: " + locked)
        for order, want in [
            (("run1.err", "run3.err"), {"locked/x.wav": ("no calls", ""), "tone.wav": ("already done", "")}),
            (("run3.err", "run1.err"), {"locked/x.wav": unlisted, "locked/": ("failed", locked),
                                        "tone.wav": ("calls", "")}),
        ]:
            (top / "joined.err").write_bytes(b"".join((top / n).read_bytes() for n in order))
            assert statuses("--log", "joined.err") == {
                "late.wav": ("no calls", ""), "quiet.wav": ("no calls", ""),
                "rate12k.wav": ("failed", rate), **want}, order
        r = _run(vorn_table, top, "--log", "run1.err", "site")
        assert r.returncode == 2 and r.stderr.startswith(b"vorn-table: --log is for --files\n")
        r = _run(vorn_table, top, "--files", "--log", "missing.err", "site")
        assert r.returncode == 1
        assert r.stderr.decode().endswith("vorn-table: open missing.err: no such file or directory\n")
    finally:
        (top / "site/locked").chmod(0o755)
        shutil.rmtree(top)


def test_root_forms_give_the_same_relative_paths(vorn_table, archive):
    # The folder as ".", with a trailing separator, and as an absolute path.
    want = _run(vorn_table, archive, "archive").stdout
    assert _run(vorn_table, archive / "archive", ".").stdout == want
    assert _run(vorn_table, archive, "./archive//").stdout == want
    assert _run(vorn_table, "/", str(archive / "archive")).stdout == want


SELECTIONS_N1 = """\
Selection\tView\tChannel\tBegin Time (s)\tEnd Time (s)\tLow Freq (Hz)\tHigh Freq (Hz)\tSpecies\tCall Type\tCertainty\tFilter\tReviewer
1\tSpectrogram 1\t1\t100\t107.5\t0\t8000\tKiwi\tMale\t70\tkiwi-vorn-v4\tNone
2\tSpectrogram 1\t1\t1795\t1802.5\t0\t8000\tKiwi\tFemale\t70\tkiwi-vorn-v4\tNone
3\tSpectrogram 1\t1\t2000\t2005\t0\t8000\tKiwi\tDuet\t70\tkiwi-vorn-v4\tNone
"""

SELECTIONS_N2 = """\
Selection\tView\tChannel\tBegin Time (s)\tEnd Time (s)\tLow Freq (Hz)\tHigh Freq (Hz)\tSpecies\tCall Type\tCertainty\tFilter\tReviewer
1\tSpectrogram 1\t1\t0.25\t1.5\t500\t3000\tMorepork\t\t90\t\tJo
2\tSpectrogram 1\t1\t1\t6\t0\t8000\tDon't Know\t\t0\tkiwi-vorn-v4\tJo
3\tSpectrogram 1\t1\t1\t6\t0\t8000\tKiwi\tFemale\t100\tM\tJo
"""


def test_selection_tables_one_per_recording_with_labels(vorn_table, archive):
    r = _run(vorn_table, archive, "--format", "selections", "--out", "tables/run1", "archive")
    assert (r.returncode, r.stdout, r.stderr.decode()) == (0, b"", BAD_DATA + MIXED)
    out = archive / "tables/run1"
    written = sorted(str(p.relative_to(out)) for p in out.rglob("*") if p.is_file())
    assert written == ["a,b.wav.selections.txt",
                       "n1/SMA01_20241103_213000.flac.selections.txt",
                       "n1/SMA01_20241104_113000.flac.selections.txt",
                       "n2/20241103T220000.wav.selections.txt",
                       "notime.wav.selections.txt"]
    assert (out / "n1/SMA01_20241103_213000.flac.selections.txt").read_text() == SELECTIONS_N1
    assert (out / "n2/20241103T220000.wav.selections.txt").read_text() == SELECTIONS_N2
    # A second run replaces the tables with the same bytes.
    again = _run(vorn_table, archive, "--format=selections", "--out=tables/run1", "archive")
    assert again.returncode == 0
    assert (out / "n2/20241103T220000.wav.selections.txt").read_text() == SELECTIONS_N2


@pytest.mark.parametrize("out", ["archive", "archive/tables", "./archive/n1/../x", "link/t"])
def test_selection_tables_never_go_into_the_archive(vorn_table, archive, out):
    (archive / "link").symlink_to("archive")
    r = _run(vorn_table, archive, "--format", "selections", "--out", out, "archive")
    assert r.returncode == 1
    assert r.stdout == b""
    assert r.stderr.decode() == (f"vorn-table: {out} is inside archive: selection tables are not "
                                 "written into the recordings' folder\n")
    (archive / "link").unlink()


def test_command_line_and_folder_errors(vorn_table, archive):
    usage = _run(vorn_table, archive, "--help")
    assert usage.returncode == 0 and usage.stdout == b""
    assert usage.stderr.startswith(b"usage: vorn-table ")
    for args in ([], ["archive", "archive"], ["--hourly", "--files", "archive"],
                 ["--format", "json", "archive"], ["--format", "selections", "archive"],
                 ["--files", "--format", "selections", "--out", "t", "archive"]):
        r = _run(vorn_table, archive, *args)
        assert r.returncode == 2, args
        assert r.stdout == b""
        first, rest = r.stderr.split(b"\n", 1)
        assert first.startswith(b"vorn-table: ") and rest == usage.stderr, args
    for folder in ("missing", "archive/notime.wav"):
        r = _run(vorn_table, archive, folder)
        assert (r.returncode, r.stdout) == (1, b"")
        assert r.stderr.decode() == f"vorn-table: {folder} is not a folder\n"


def test_a_table_that_cannot_be_written_fails(vorn_table, archive):
    with open("/dev/full", "wb") as full:
        r = subprocess.run([vorn_table, "archive"], cwd=archive, stdout=full,
                           stderr=subprocess.PIPE, timeout=60)
    assert r.returncode == 1
    assert r.stderr.decode().endswith("vorn-table: writing the table: No space left on device\n")


def test_demo_calls_after_a_vorn_run(vorn, vorn_table, tmp_path):
    """The table of vorn's own output on the demo recordings holds exactly the
    segments of the annotation files vorn wrote."""
    demo = tmp_path / "demo"
    shutil.copytree(e2e_root() / "demo", demo)
    assert e2e.run(vorn, demo).returncode == 0
    want = ["recording,start_s,end_s,species,calltype,certainty,filter,reviewer,recording_start"]
    for data in sorted(demo.glob("*.data")):
        doc = json.loads(data.read_text())
        for start, end, _lo, _hi, labels in doc[1:]:
            for lab in labels:
                want.append(",".join([data.name[:-5], ag.num(start), ag.num(end), lab["species"],
                                      lab.get("calltype", ""), str(lab["certainty"]),
                                      lab["filter"], doc[0]["Reviewer"], ""]))
    assert len(want) > 1, "vorn found no calls in the demo"
    r = _run(vorn_table, tmp_path, "demo")
    assert (r.returncode, r.stderr) == (0, b"")
    assert r.stdout.decode() == "\n".join(want) + "\n"


def e2e_root():
    import pathlib
    return pathlib.Path(__file__).resolve().parent.parent

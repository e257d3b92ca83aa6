"""Running again, and with other worker counts: the same folder gives the
same annotation files and the same counts."""
import json
import os
import re
import shutil
import signal
import subprocess
import time

import numpy as np

from tests import audiogen as ag
from tests import e2e


def _outputs(root):
    return {k: v for k, v in e2e.tree_files(root).items() if k.endswith(".data")}


def test_second_run_refuses_and_changes_nothing(tone_vorn, tmp_path):
    root = tmp_path / "rec"
    listed, expected = e2e.mixed_folder(root)
    first = e2e.run(tone_vorn, root)
    assert first.returncode == 0
    written = e2e.tree_files(root)

    second = e2e.run(tone_vorn, root)

    assert second.returncode == 0
    assert e2e.tree_files(root) == written
    # Every recording the first run finished is named once as already done,
    # no line says FAILED, and they are counted apart: the files without
    # calls count as done, with their audio and no calls.
    assert sorted(e2e.parse_stderr(second.stderr, len(listed), folder=root)) == sorted(
        f"already done {root}/{n}" for n in expected)
    assert e2e.split_summary(second.stdout) == e2e.summary(
        done=len(listed) - len(expected), already=len(expected), failed=0, truncated=0,
        written=0, hours="0.0", calls={})


def test_one_worker_all_workers_and_run_to_run_agree(testmodel, tmp_path):
    src = tmp_path / "src"
    e2e.varied_folder(src, 36)
    runs = []
    for name, cpus in (("one", "0"), ("all", None), ("again", None)):
        shutil.copytree(src, tmp_path / name, symlinks=True)
        r = e2e.run(testmodel, tmp_path / name, cpus=cpus)
        assert r.returncode == 0
        assert e2e.parse_stderr(r.stderr, 36) == []
        runs.append((_outputs(tmp_path / name),
                     e2e.split_summary(r.stdout, workers=1 if cpus else e2e.WORKERS)))
    assert runs[0] == runs[1] == runs[2]
    # The folder is no trivial case: most files got calls, of several kinds.
    outputs, text = runs[0]
    assert len(outputs) >= 20
    assert "Kiwi/Female" in text and "Kiwi/Male" in text and "Kiwi/Duet" in text


def test_writers_at_once_on_one_folder_take_turns_on_each_file(testmodel, testmodel_other,
                                                                tmp_path):
    # Two detectors over one folder at the same time: every annotation file
    # ends with the segments of both (and its own foreign one), whichever
    # wrote first. The same detector twice at once: one run writes each file,
    # the other refuses it, and the file holds one set of segments.
    tone = ag.wav(ag.tones(8, 8000, (ag.FEMALE, 1.0, 4.0)), 8000)
    foreign = b'[{"Operator":"Jo"},[1,2,3,4,[{"filter":"manual","species":"Kiwi"}]]]'
    both, same = tmp_path / "both", tmp_path / "same"
    both.mkdir()
    same.mkdir()
    n, m = 300, 100
    for i in range(n):
        (both / f"f{i:03d}.wav").write_bytes(tone)
        if i % 2:
            (both / f"f{i:03d}.wav.data").write_bytes(foreign)
    for i in range(m):
        (same / f"f{i:03d}.wav").write_bytes(tone)

    def at_once(exes, folder):
        procs = [subprocess.Popen([exe, str(folder)], stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE) for exe in exes]
        return [(p.communicate(timeout=600), p.returncode) for p in procs]

    for (out, err), code in at_once([testmodel, testmodel_other], both):
        assert code == 0
        assert e2e.parse_stderr(err, n) == []
        assert e2e.split_summary(out).split("\n")[1] == \
            f"files: {n} done, 0 already done, 0 failed, 0 truncated; .data written: {n}"
    female = [(0, 7.5, 8000, "Kiwi", "Female")]
    lost = []
    for i in range(n):
        doc = json.loads((both / f"f{i:03d}.wav.data").read_bytes())
        filters = sorted(label["filter"] for seg in doc[1:] for label in seg[4])
        want = ["kiwi-vorn-v4", "tone-other"] + (["manual"] if i % 2 else [])
        if filters != sorted(want):
            lost.append((i, filters))
    assert lost == []

    runs = at_once([testmodel, testmodel], same)
    refusals = []
    for (out, err), code in runs:
        assert code == 0
        refusals += e2e.parse_stderr(err, m)
    written = [int(out.decode().split("\n")[1].rpartition(" ")[2]) for (out, _), _ in runs]
    assert sum(written) == m
    assert len(refusals) == m
    for line in refusals:
        assert re.fullmatch(f"already done {re.escape(str(same))}/f\\d{{3}}\\.wav", line), line
    for i in range(m):
        assert (same / f"f{i:03d}.wav.data").read_bytes() == ag.data_file(8, female)
    assert [p for p in os.listdir(both) + os.listdir(same) if p.startswith(".")] == []


def test_interrupted_runs_leave_no_temporary_files(testmodel, tmp_path):
    # SIGINT and SIGTERM while annotation files are being written: the run
    # ends at once with 130 or 143 and no summary, and the file being
    # written takes its temporary file with it.
    tone = ag.wav(ag.tones(8, 8000, (ag.FEMALE, 1.0, 4.0)), 8000)
    n = 300
    for i in range(n):
        (tmp_path / f"f{i:03d}.wav").write_bytes(tone)
    for k, sig in enumerate([signal.SIGINT, signal.SIGTERM] * 4):
        for name in os.listdir(tmp_path):
            if name.endswith(".data"):
                os.remove(tmp_path / name)
        proc = subprocess.Popen([testmodel, str(tmp_path)], stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE)
        deadline = time.monotonic() + 60
        while not any(name.endswith(".data") for name in os.listdir(tmp_path)):
            assert time.monotonic() < deadline and proc.poll() is None
            time.sleep(0.001)
        time.sleep(0.002 * k)
        proc.send_signal(sig)
        out, _ = proc.communicate(timeout=60)
        assert proc.returncode == 128 + sig, (sig, proc.returncode)
        assert out == b""
        assert [p for p in os.listdir(tmp_path) if p.startswith(".")] == []
        written = [p for p in os.listdir(tmp_path) if p.endswith(".data")]
        assert 0 < len(written) < n
        for name in written:
            assert (tmp_path / name).read_bytes() == ag.data_file(
                8, [(0, 7.5, 8000, "Kiwi", "Female")])

    # Temporaries that a killed writer left for a file are removed on the
    # next run, whether or not the file is written; names of other forms are
    # not touched.
    for name in os.listdir(tmp_path):
        os.remove(tmp_path / name)
    (tmp_path / "a.wav").write_bytes(tone)
    (tmp_path / "b.wav").write_bytes(ag.wav(np.zeros(8 * 8000), 8000))  # no calls
    stale = [".a.wav.data.tmp12345", ".a.wav.data.tmp0", ".b.wav.data.tmp77"]
    kept = [".a.wav.data.tmp", ".a.wav.data.tmp12x", ".a.wav.data.tmp12.bak", "a.wav.data.tmp3",
            "..a.wav.data.tmp5", ".c.wav.data.tmp8"]
    for name in stale + kept:
        (tmp_path / name).write_bytes(b"partial")
    r = e2e.run(testmodel, tmp_path)
    assert r.returncode == 0
    assert sorted(os.listdir(tmp_path)) == sorted(kept + ["a.wav", "a.wav.data", "b.wav"])


def test_stale_temporaries_go_whatever_the_file_and_however_long_its_name(testmodel, tmp_path):
    # A writer killed beside a recording whose name is near the longest a
    # folder holds left a temporary under a shortened name; the next run
    # removes it whether the file is written, refused as finished, without
    # calls or failing, and however the name was shortened.
    tone = ag.wav(ag.tones(8, 8000, (ag.FEMALE, 1.0, 4.0)), 8000)
    silent = ag.wav(np.zeros(8 * 8000), 8000)
    done = ag.data_file(8, [(0, 7.5, 8000, "Kiwi", "Female")])
    cases = [  # (state, audio bytes, annotation bytes already there)
        ("written", tone, None),
        ("refused", tone, done),
        ("no-calls", silent, None),
        ("failing", b"RIFF\0\0\0\0WAVEjunk", None),
    ]
    name_max = os.pathconf(tmp_path, "PC_NAME_MAX")
    stale, names = [], {}
    for state, audio, data in cases:
        for length in (60, name_max - 11, name_max - 5 - 4 - 5):
            # Names of the longest lengths shorten with every draw, or only
            # with the longer ones.
            name = (state + "-" + "x" * name_max)[:length - 4] + ".wav"
            names[name] = state
            (tmp_path / name).write_bytes(audio)
            if data is not None:
                (tmp_path / (name + ".data")).write_bytes(data)
            base = name + ".data"
            for digits in ("7", "4294967295"):
                usual = "." + base + ".tmp" + digits
                if len(usual) <= name_max:
                    stale.append(usual)
                else:
                    stale.append("." + base[:name_max - 15] + ".tmp" + digits)
    assert len({len(n) for n in stale}) > 2  # short, shortened and in between
    for n in stale:
        (tmp_path / n).write_bytes(b"partial")
    r = e2e.run(testmodel, tmp_path)
    assert r.returncode == 0, r.stderr
    assert [p for p in os.listdir(tmp_path) if p.startswith(".")] == []
    for name, state in names.items():
        if state in ("written", "refused"):
            assert (tmp_path / (name + ".data")).read_bytes() == done

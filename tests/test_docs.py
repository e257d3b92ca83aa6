"""Every command of docs/results.md and docs/scaling.md, run as written on a
small archive laid out like the documents' (/archive replaced by its path,
the built vorn and vorn-table first on PATH), with checks of what each
section promises. Command blocks are marked sh; the Slurm batch script is
marked slurm (checked for its syntax and run as array tasks, without Slurm);
text blocks show files and output and are not run."""
import os
import pathlib
import re
import shutil
import subprocess

import pytest
import soundfile

from tests import audiogen as ag
from tests import e2e
from tests.conftest import BUILD, ROOT

import numpy as np

DOCS = ROOT / "docs"
FENCE = re.compile(r"^```(\w*)\n(.*?)^```\n", re.M | re.S)
RATE_ERROR = ("resample: unsupported sample rate 12000 Hz (supported: "
              "[8000 11025 16000 22050 24000 32000 44100 48000 96000])")


def sections(name):
    """The document's blocks by section: {heading: [(lang, text), ...]}."""
    text = (DOCS / name).read_text()
    out, heading = {}, ""
    for m in re.finditer(r"^## ([^\n]*)$|" + FENCE.pattern, text, re.M | re.S):
        if m.group(1) is not None:
            heading = m.group(1)
            out.setdefault(heading, [])
        else:
            out.setdefault(heading, []).append((m.group(2), m.group(3)))
    return out


def commands(name, heading):
    return [t for lang, t in sections(name)[heading] if lang == "sh"]


@pytest.mark.parametrize("name", ["results.md", "scaling.md"])
def test_every_block_is_a_command_a_script_or_shown_text(name):
    langs = [lang for blocks in sections(name).values() for lang, _ in blocks]
    assert langs, name
    assert set(langs) <= {"sh", "slurm", "text"}, langs
    # Each section with commands is run by a test below.
    covered = RESULTS_SECTIONS if name == "results.md" else SCALING_SECTIONS
    with_commands = {h for h, b in sections(name).items() if any(l != "text" for l, _ in b)}
    assert with_commands == covered


class Sandbox:
    """A fresh archive, home and working folder; runs document commands."""

    def __init__(self, tmp):
        self.tmp = tmp
        self.archive = tmp / "archive"
        self.home = tmp / "home"
        self.cwd = tmp / "work"
        self.stubs = tmp / "stubs"
        for d in (self.home, self.cwd, self.stubs):
            d.mkdir()
        demo = ROOT / "demo"
        a = self.archive
        files = {
            "site-A/2024-11-03/SMA01_20241103_210000.flac": (demo / "demo-male.flac").read_bytes(),
            "site-A/2024-11-03/SMA01_20241103_220000.flac":
                (demo / "demo-confusers.flac").read_bytes(),
            "site-A/2024-11-03/SMA01_20241103_230000.wav": ag.wav(np.zeros(12000 * 2), 12000),
            "site-A/2024-11-04/SMA01_20241104_210000.wav": (demo / "demo-female.wav").read_bytes(),
            "site-B/2024-11-03/20241103_213000.flac": (demo / "demo-duet.flac").read_bytes(),
            "site-C/odd-12k.wav": ag.wav(np.zeros(12000 * 6), 12000),
        }
        for rel, data in files.items():
            (a / rel).parent.mkdir(parents=True, exist_ok=True)
            (a / rel).write_bytes(data)
        # No Slurm here: sbatch only records how it was called.
        sbatch = self.stubs / "sbatch"
        sbatch.write_text('#!/bin/sh\nprintf "%s\\n" "$@" > sbatch.args\n')
        sbatch.chmod(0o755)

    def env(self):
        env = dict(os.environ)
        env["PATH"] = f"{BUILD.resolve()}:{self.stubs}:/usr/bin:/bin"
        env["HOME"] = str(self.home)
        return env

    def run(self, text, ok=True):
        script = "set -eo pipefail\n" + text.replace("/archive", str(self.archive))
        r = subprocess.run(["bash", "-c", script], cwd=self.cwd, env=self.env(),
                           capture_output=True, timeout=600)
        if ok:
            assert r.returncode == 0, (text, r.stdout, r.stderr)
        return r

    def vorn(self, folder):
        return self.run(f"vorn {folder} > /dev/null 2>&1")


def _a(sb, rel):
    return f"{sb.archive}/{rel}"


# ---- docs/results.md --------------------------------------------------------

RESULTS_SECTIONS = {"What the error stream holds", "Reruns",
                    "A read-only archive", "Recordings at other sample rates", "Time to expect",
                    "Tables with vorn-table"}


def _rate_failure(sb):
    p = _a(sb, "site-A/2024-11-03/SMA01_20241103_230000.wav")
    return f"FAILED {p}: {p}: {RATE_ERROR}"


def test_saved_error_stream_is_plain_lines(tmp_path):
    sb = Sandbox(tmp_path)
    [block] = commands("results.md", "What the error stream holds")
    r = sb.run(block)
    raw = (sb.cwd / "site-A.err").read_text()
    assert "\r" not in raw and "\x1b" not in raw and " files  " not in raw
    assert raw.splitlines() == [f"listed 3 files under {_a(sb, 'site-A/2024-11-03')}",
                                _rate_failure(sb)]
    assert r.stdout.decode() == _rate_failure(sb) + "\n"


def test_rerun_already_done_told_from_real_failures(tmp_path):
    sb = Sandbox(tmp_path)
    [block] = commands("results.md", "Reruns")
    r = sb.run(block)
    # One recording of the folder had calls: its rerun is already done; the
    # recording at 12 kHz is the one real failure.
    assert r.stdout.decode() == "1\n" + _rate_failure(sb) + "\n"
    # The recording without calls is detected again and counts as done.
    assert "files: 1 done, 1 already done, 1 failed, 0 truncated; .data written: 0\n" in \
        (sb.cwd / "rerun.summary").read_text()


def test_read_only_archive_through_links(tmp_path):
    sb = Sandbox(tmp_path)
    # A reviewed annotation file already in the archive.
    reviewed = sb.archive / "site-A/2024-11-04/SMA01_20241104_210000.wav.data"
    reviewed.write_text('[{"Operator":"Auto","Reviewer":"Jo"},'
                        '[40,45,0,8000,[{"certainty":100,"filter":"M","species":"Morepork"}]]]')
    before = e2e.tree_files(sb.archive)
    first, later = commands("results.md", "A read-only archive")
    sb.run(first)
    assert e2e.tree_files(sb.archive) == before
    work = sb.home / "vorn-work/site-A"
    assert (work / "2024-11-03/SMA01_20241103_210000.flac").is_symlink()
    data = work / "2024-11-03/SMA01_20241103_210000.flac.data"
    assert data.is_file() and not data.is_symlink()
    merged = work / "2024-11-04/SMA01_20241104_210000.wav.data"
    assert not merged.is_symlink()
    assert '"Reviewer":"Jo"' in merged.read_text() and '"Female"' in merged.read_text()
    rows = (sb.cwd / "site-A-calls.csv").read_text().splitlines()
    assert rows[0].startswith("recording,start_s,")
    assert [r.split(",")[0] for r in rows[1:]] == [
        "2024-11-03/SMA01_20241103_210000.flac", "2024-11-03/SMA01_20241103_210000.flac",
        "2024-11-04/SMA01_20241104_210000.wav", "2024-11-04/SMA01_20241104_210000.wav"]

    # A recording added later is linked and detected; the rest stays.
    added = sb.archive / "site-A/2024-11-04/SMA01_20241104_220000.flac"
    shutil.copy(ROOT / "demo/demo-duet.flac", added)
    before = e2e.tree_files(sb.archive)
    sb.run(later)
    assert e2e.tree_files(sb.archive) == before
    assert (work / "2024-11-04/SMA01_20241104_220000.flac").is_symlink()
    assert '"Duet"' in (work / "2024-11-04/SMA01_20241104_220000.flac.data").read_text()
    assert "files: 2 done, 2 already done, 1 failed" in (sb.cwd / "site-A-new.summary").read_text()


def test_unsupported_rate_resampled(tmp_path):
    sb = Sandbox(tmp_path)
    [block] = commands("results.md", "Recordings at other sample rates")
    sb.run(block)
    info = soundfile.info(str(sb.home / "resampled/odd-12k.wav"))
    assert info.samplerate == 16000
    assert abs(info.duration - 6) < 0.01
    assert "files: 1 done, 0 already done, 0 failed" in (sb.cwd / "resampled.summary").read_text()


def test_time_measurement(tmp_path):
    sb = Sandbox(tmp_path)
    [block] = commands("results.md", "Time to expect")
    r = sb.run(block)
    assert re.fullmatch(r"[\d.]+ s wall, [\d.]+ s user, [\d.]+ s system, \d+ KB peak\n",
                        r.stdout.decode()), r.stdout
    assert "files: 2 done, 0 already done, 1 failed" in (sb.cwd / "site-A.summary").read_text()


def test_table_examples(tmp_path):
    sb = Sandbox(tmp_path)
    blocks = sections("results.md")["Tables with vorn-table"]
    run, calls, files, hourly, selections = [t for lang, t in blocks if lang == "sh"]
    shown = [t for lang, t in blocks if lang == "text"]
    sb.run(run)
    # The annotation file shown at the top is the one vorn wrote here.
    [shown_file] = [t for lang, t in sections("results.md")["What an annotation file holds"]
                    if lang == "text"]
    written = sb.archive / "site-A/2024-11-03/SMA01_20241103_210000.flac.data"
    assert written.read_text() + "\n" == shown_file
    sb.run(calls)
    table = (sb.cwd / "site-A-calls.csv").read_text().splitlines()
    # The example output is a part of the real one, header first.
    [example] = shown
    lines = example.splitlines()
    assert table[0] == lines[0]
    assert set(lines[1:]) <= set(table[1:]), (lines, table)
    assert len(table) == 4  # the male call's two segments and the female call

    sb.run(files)
    effort = (sb.cwd / "site-A-effort.csv").read_text().splitlines()
    assert [r.split(",")[0] for r in effort[1:]] == [
        "2024-11-03/SMA01_20241103_210000.flac", "2024-11-03/SMA01_20241103_220000.flac",
        "2024-11-03/SMA01_20241103_230000.wav", "2024-11-04/SMA01_20241104_210000.wav"]
    # The statuses the run's log gives: calls, none, and the 12 kHz failure.
    assert effort[0].split(",")[10:13] == ["status", "message", "calls"]
    assert ",kiwi-vorn-v4,calls,,2," in effort[1]
    assert ",ok,no,,,no calls,,0," in effort[2]
    assert f",12000,1,ok,no,,,failed,{_a(sb, 'site-A/2024-11-03/SMA01_20241103_230000.wav')}: " \
        f"resample: unsupported sample rate 12000 Hz (supported: " in effort[3]

    r = sb.run(hourly)
    assert r.stderr == b""
    rows = (sb.cwd / "site-A-hourly.csv").read_text().splitlines()
    assert rows[0] == ("folder,night,hour,recordings,recorded_s,calls,Kiwi/Female,Kiwi/Male")
    assert [r.split(",")[2] for r in rows[1:]] == [
        "2024-11-03T21:00", "2024-11-03T22:00", "2024-11-03T23:00", "2024-11-04T21:00"]

    r = sb.run(selections)
    assert r.stdout.decode() == "SMA01_20241103_210000.flac.selections.txt\n"
    assert (sb.home / "tables/site-A/2024-11-04/SMA01_20241104_210000.wav.selections.txt").is_file()


# ---- docs/scaling.md --------------------------------------------------------

SCALING_SECTIONS = {"The list of folders", "Slurm job array", "GNU parallel"}
DEPLOYMENTS = ["site-A/2024-11-03", "site-A/2024-11-04", "site-B/2024-11-03"]


def _folders(sb):
    [block] = commands("scaling.md", "The list of folders")
    sb.run(block)
    return (sb.cwd / "folders.txt").read_text().splitlines()


def test_folder_list(tmp_path):
    sb = Sandbox(tmp_path)
    assert _folders(sb) == [_a(sb, d) for d in DEPLOYMENTS]


def test_slurm_array_sized_from_the_list(tmp_path):
    sb = Sandbox(tmp_path)
    _folders(sb)
    blocks = sections("scaling.md")["Slurm job array"]
    [script] = [t for lang, t in blocks if lang == "slurm"]
    [submit] = [t for lang, t in blocks if lang == "sh"]
    assert script.startswith("#!/bin/bash\n")
    (sb.cwd / "vorn-array.sh").write_text(script)
    assert subprocess.run(["bash", "-n", "vorn-array.sh"], cwd=sb.cwd).returncode == 0
    assert subprocess.run(["bash", "-n", "-c", submit]).returncode == 0
    sb.run(submit)
    assert (sb.cwd / "logs").is_dir()
    assert (sb.cwd / "sbatch.args").read_text() == "--array=0-2%50\nvorn-array.sh\n"
    # What each array task does: task i takes line i + 1; a task past the
    # list fails instead of running vorn without a folder.
    for task, folder in enumerate(DEPLOYMENTS):
        before = set(sb.archive.rglob("*.data"))
        r = sb.run(f"SLURM_ARRAY_TASK_ID={task} bash vorn-array.sh")
        assert b".data written: 1\n" in r.stdout
        [written] = set(sb.archive.rglob("*.data")) - before
        assert written.parent == sb.archive / folder
    r = sb.run("SLURM_ARRAY_TASK_ID=3 bash vorn-array.sh", ok=False)
    assert r.returncode == 1 and r.stdout == b""
    assert r.stderr == b"no folder for task 3 in folders.txt\n"


@pytest.mark.parametrize("which", [0, 1], ids=["one-machine", "several-machines"])
def test_parallel_with_joblog_and_resume(tmp_path, which):
    sb = Sandbox(tmp_path)
    folders = _folders(sb)
    (sb.cwd / "nodes.txt").write_text(":\n")  # this machine, through the ssh login list
    block = commands("scaling.md", "GNU parallel")[which]
    sb.run(block)
    joblog = (sb.cwd / "vorn.joblog").read_text().splitlines()
    assert len(joblog) == 1 + len(folders)
    assert all(line.split("\t")[6] == "0" for line in joblog[1:])
    for f in folders:
        name = f.strip("/").replace("/", "_")
        summary = (sb.cwd / "logs" / name).read_text()
        assert summary.startswith("model: kiwi-vorn-v4\n")
        assert (sb.cwd / "logs" / (name + ".err")).exists()
    err = (sb.cwd / "logs" / (folders[0].strip("/").replace("/", "_") + ".err")).read_bytes()
    assert RATE_ERROR.encode() in err
    # Every folder was done: the same command again runs nothing.
    done = e2e.tree_files(sb.archive)
    sb.run(block)
    assert (sb.cwd / "vorn.joblog").read_text().splitlines() == joblog
    assert e2e.tree_files(sb.archive) == done
    # A folder added to the list is the only one run.
    (sb.archive / "site-B/2024-11-04").mkdir()
    with open(sb.cwd / "folders.txt", "a") as f:
        f.write(_a(sb, "site-B/2024-11-04") + "\n")
    sb.run(block)
    after = (sb.cwd / "vorn.joblog").read_text().splitlines()
    assert after[:len(joblog)] == joblog and len(after) == len(joblog) + 1
    assert after[-1].endswith("site-B/2024-11-04")

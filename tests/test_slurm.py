"""The Slurm job array of docs/scaling.md on a real one-node cluster
(tests/slurmcluster.py): the documented batch script and sbatch command over
a generated archive of recorder folders, checked against plain vorn runs;
a task cancelled mid-run, the node lost during a task, both resubmitted the
documented way; a task whose --mem is too small for one of its files; and the
docs' memory rule against the MaxRSS Slurm samples."""
import json
import os
import pathlib
import re
import shutil
import subprocess
import threading
import time

import numpy as np
import pytest
import soundfile

from tests import e2e
from tests import slurmcluster
from tests.conftest import BUILD, ROOT
from tests.test_docs import commands, sections

DEMO = ROOT / "demo"
# Where the measurements of a run are written, for docs/scaling.md.
MEASURE = os.environ.get("VORN_SLURM_MEASURE")

# The archive: recorder folders of generated recordings, each a demo scene
# (calls and background) placed in silence at its own offset; one folder of
# ten-minute recordings that keeps a task busy for a few seconds, and one
# with a twenty-minute recording of silence that cannot fit in a small --mem.
SCENES = ["demo-male.flac", "demo-female.wav", "demo-duet.flac", "demo-confusers.flac"]
LAYOUT = {
    "site-A/2024-11-03": [("SMA01_20241103_210000.flac", 0, 70), ("SMA01_20241103_220000.wav", 1, 80),
                          ("SMA01_20241103_230000.flac", 3, 60)],
    "site-A/2024-11-04": [("SMA01_20241104_210000.flac", 2, 90), ("SMA01_20241104_220000.wav", None, 6)],
    "site-B/2024-11-03": [("20241103_213000.flac", 1, 75), ("20241103_223000.flac", 0, 120)],
    "site-B/2024-11-04": [(f"20241104_{21 + i // 6:02d}{i % 6}000.flac", i % 3, 600) for i in range(12)],
    "site-C/2024-11-05": [("SMC01_20241105_210000.flac", 0, 60), ("SMC01_20241105_220000.wav", 1, 60),
                          ("SMC01_20241105_230000.flac", "silence", 1200)],
}
FOLDERS = sorted(LAYOUT)
LONG = FOLDERS.index("site-B/2024-11-04")
SMALL_MEM = FOLDERS.index("site-C/2024-11-05")
RATE_ERROR = ("resample: unsupported sample rate 12000 Hz (supported: "
              "[8000 11025 16000 22050 24000 32000 44100 48000 96000])")
TEMPORARY = re.compile(r"^\..*\.tmp\d+$")


def _recording(path, scene, seconds, seed):
    if scene is None:  # an unsupported rate: fails alone
        soundfile.write(str(path), np.zeros(12000 * seconds, np.int16), 12000, subtype="PCM_16")
        return
    if scene == "silence":
        soundfile.write(str(path), np.zeros(16000 * seconds, np.int16), 16000, subtype="PCM_16")
        return
    x, rate = soundfile.read(str(DEMO / SCENES[scene]), dtype="int16")
    out = np.zeros(rate * seconds, np.int16)
    rng = np.random.default_rng(seed)
    at = int(rng.integers(0, max(len(out) - len(x), 0) + 1))
    part = x[:len(out) - at]
    out[at:at + len(part)] = part
    fmt = "WAV" if path.suffix == ".wav" else "FLAC"
    soundfile.write(str(path), out, rate, subtype="PCM_16", format=fmt)


@pytest.fixture(scope="module")
def archive(tmp_path_factory):
    root = tmp_path_factory.mktemp("source") / "archive"
    seed = 35
    for folder, files in LAYOUT.items():
        (root / folder).mkdir(parents=True)
        for name, scene, seconds in files:
            seed += 1
            _recording(root / folder / name, scene, seconds, seed)
    return root


@pytest.fixture(scope="module")
def reference(archive, tmp_path_factory, vorn):
    """Plain vorn runs, one a folder, over a copy of the archive: the files
    they leave, and each run's summary (without its elapsed line) and log
    lines with the archive's path as ARCHIVE."""
    copy = tmp_path_factory.mktemp("plain") / "archive"
    shutil.copytree(archive, copy)
    runs = {}
    for folder in FOLDERS:
        r = e2e.run(vorn, copy / folder)
        assert r.returncode == 0, r.stderr
        listed = len(LAYOUT[folder])
        lines = [l.replace(str(copy), "ARCHIVE") for l in e2e.parse_stderr(r.stderr, listed)]
        runs[folder] = (e2e.split_summary(r.stdout), lines)
    return e2e.tree_files(copy), runs


@pytest.fixture(scope="module")
def cluster():
    reason = slurmcluster.missing_reason()
    if reason:
        pytest.skip(reason)
    try:
        c = slurmcluster.Cluster()
    except slurmcluster.Unavailable as e:
        pytest.skip(str(e))
    try:
        c.start()
    except slurmcluster.Unavailable as e:
        c.stop()
        pytest.skip(f"the one-node Slurm cluster did not start: {e}")
    yield c
    c.stop()
    shutil.rmtree(c.dir, ignore_errors=True)


@pytest.fixture
def slurm(cluster):
    """The cluster for one test, with no job of an earlier test left in it."""
    yield cluster
    cluster.run(["scancel", "--user", "root"], check=False)
    end = time.monotonic() + 60
    while cluster.run(["squeue", "-h"], check=False).stdout.strip() and time.monotonic() < end:
        time.sleep(0.5)


def _measure(key, value):
    if not MEASURE:
        return
    path = pathlib.Path(MEASURE)
    data = json.loads(path.read_text()) if path.exists() else {}
    data[key] = value
    path.write_text(json.dumps(data, indent=1, sort_keys=True) + "\n")


class Work:
    """A copy of the archive and a working folder with folders.txt and the
    docs' batch script, as a user lays them out before submitting."""

    def __init__(self, cluster, tmp, archive):
        self.cluster = cluster
        self.archive = tmp / "archive"
        shutil.copytree(archive, self.archive)
        self.cwd = tmp / "work"
        self.cwd.mkdir()
        blocks = sections("scaling.md")["Slurm job array"]
        [script] = [t for lang, t in blocks if lang == "slurm"]
        [self.submit_command] = [t for lang, t in blocks if lang == "sh"]
        (self.cwd / "vorn-array.sh").write_text(script)
        [listing] = commands("scaling.md", "The list of folders")
        self.sh(listing)
        assert (self.cwd / "folders.txt").read_text().splitlines() == [
            str(self.archive / f) for f in FOLDERS]

    def sh(self, text):
        script = "set -eo pipefail\n" + text.replace("/archive", str(self.archive))
        r = self.cluster.run(["bash", "-c", script], cwd=self.cwd, extra_path=[BUILD.resolve()])
        return r.stdout

    def submit(self, text):
        """Runs a submitting command; the job's id."""
        out = self.sh(text)
        m = re.fullmatch(r"Submitted batch job (\d+)\n", out)
        assert m, out
        return int(m.group(1))

    def resubmit(self, tasks):
        """The docs' way to redo some tasks: the same script with their
        numbers."""
        return self.submit(f"sbatch --array={','.join(map(str, tasks))} vorn-array.sh")

    def logs(self, job, task):
        base = self.cwd / "logs" / f"vorn-{job}_{task}"
        return (pathlib.Path(f"{base}.out").read_bytes(), pathlib.Path(f"{base}.err").read_bytes())

    def files(self, folder):
        return {rel: data for rel, data in e2e.tree_files(self.archive).items()
                if rel.startswith(folder + "/")}

    def annotations(self, folder):
        return {rel for rel in self.files(folder) if rel.endswith(".data")}

    def temporaries(self):
        return [p for p in self.archive.rglob("*") if TEMPORARY.match(p.name)]

    def wait_for_annotation(self, folder, timeout=120):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            if self.annotations(folder):
                return
            time.sleep(0.02)
        raise AssertionError(f"no annotation file in {folder} after {timeout} s")


def _reference_files(reference, folder):
    files, _ = reference
    return {rel: data for rel, data in files.items() if rel.startswith(folder + "/")}


def _task_log_lines(work, job, task):
    out, err = work.logs(job, task)
    lines = e2e.parse_stderr(err, len(LAYOUT[FOLDERS[task]]))
    summary = e2e.split_summary(out, workers=len(work.cluster.work_cpus))
    return summary, [l.replace(str(work.archive), "ARCHIVE") for l in lines]


class MaxRSS(threading.Thread):
    """Polls sstat for a running batch step's MaxRSS (the largest sampled
    resident size, as sacct reports it with an accounting database)."""

    def __init__(self, cluster, job):
        super().__init__(daemon=True)
        self.cluster, self.job = cluster, job
        self.kib = 0
        self.stop = threading.Event()

    def run(self):
        while not self.stop.is_set():
            r = self.cluster.run(["sstat", "-n", "-P", "-a", "-j", str(self.job), "-o", "MaxRSS"],
                                 check=False)
            for v in r.stdout.split():
                self.kib = max(self.kib, _kib(v))
            self.stop.wait(0.3)


def _mem_rule(workers):
    """The --mem docs/scaling.md asks of a task, in bytes: 0.1 GB a
    processor vorn runs on, and at least 0.25 GB."""
    return int(max(0.25e9, workers * 0.1e9))


def _kib(v):
    m = re.fullmatch(r"([\d.]+)([KMG]?)", v.strip())
    if not m:
        return 0
    return int(float(m.group(1)) * {"": 1 / 1024, "K": 1, "M": 1024, "G": 1024 * 1024}[m.group(2)])


# ---- the recipe ---------------------------------------------------------------


def test_recipe_matches_plain_runs(slurm, archive, reference, tmp_path):
    work = Work(slurm, tmp_path, archive)
    started = time.monotonic()
    job = work.submit(work.submit_command)
    states = slurm.wait_job(job)
    wall = time.monotonic() - started
    assert states == {i: ("COMPLETED", "0:0") for i in range(len(FOLDERS))}, slurm.tail()
    # Every folder's annotation files, byte for byte, and nothing else
    # written or changed in the archive.
    for i, folder in enumerate(FOLDERS):
        assert work.files(folder) == _reference_files(reference, folder), folder
        # Each task's summary and failures, as a plain run of its folder
        # prints them.
        assert _task_log_lines(work, job, i) == reference[1][folder], folder
    assert work.temporaries() == []
    rate = f"FAILED ARCHIVE/site-A/2024-11-04/SMA01_20241104_220000.wav: " \
           f"ARCHIVE/site-A/2024-11-04/SMA01_20241104_220000.wav: {RATE_ERROR}"
    assert _task_log_lines(work, job, FOLDERS.index("site-A/2024-11-04"))[1] == [rate]
    # The job completion log: one record a task, written by the controller.
    records = slurm.completions(job)
    assert {i: (r["JobState"], r["ExitCode"]) for i, r in records.items()} == states
    _measure("recipe", {"tasks": len(FOLDERS), "wall_s": round(wall, 1),
                        "task_s": {i: r["Elapsed"] for i, r in records.items()},
                        "recordings": sum(map(len, LAYOUT.values())),
                        "workers": len(slurm.work_cpus)})


# ---- faults -------------------------------------------------------------------


def _resume_long(work, reference, job, fault):
    """After a fault in the long folder's task: what was written is whole,
    resubmitting that task finishes the folder, and no temporary file is
    left; the resubmitted task's MaxRSS against the memory rule."""
    folder = FOLDERS[LONG]
    want = _reference_files(reference, folder)
    done = work.annotations(folder)
    total = {rel for rel in want if rel.endswith(".data")}
    assert done and done < total, (fault, len(done), len(total))
    for rel in done:
        assert work.files(folder)[rel] == want[rel], rel
    started = time.monotonic()
    again = work.resubmit([LONG])
    rss = MaxRSS(work.cluster, again)
    rss.start()
    states = work.cluster.wait_job(again)
    rss.stop.set()
    rss.join()
    wall = time.monotonic() - started
    assert states == {LONG: ("COMPLETED", "0:0")}, work.cluster.tail()
    assert work.files(folder) == want
    assert work.temporaries() == []
    # The files finished before the fault are already done, and only they.
    _, lines = _task_log_lines(work, again, LONG)
    assert sorted(lines) == sorted(f"already done ARCHIVE/{rel[:-len('.data')]}"
                                   for rel in done), lines
    # The largest resident size sampled stays within the --mem that
    # docs/scaling.md asks for a task of as many processors.
    workers = len(work.cluster.work_cpus)
    assert 0 < rss.kib * 1024 <= _mem_rule(workers), rss.kib
    _measure(fault, {"written_before": len(done), "of": len(total),
                     "resume_wall_s": round(wall, 1), "resume_maxrss_kib": rss.kib,
                     "workers": workers})


def test_cancelled_task_resubmitted(slurm, archive, reference, tmp_path):
    work = Work(slurm, tmp_path, archive)
    job = work.submit(work.submit_command)
    work.wait_for_annotation(FOLDERS[LONG])
    slurm.run(["scancel", f"{job}_{LONG}"])
    states = slurm.wait_job(job)
    assert states[LONG][0] == "CANCELLED", states
    assert all(states[i] == ("COMPLETED", "0:0") for i in states if i != LONG), states
    _resume_long(work, reference, job, "scancel")


def test_node_lost_during_task_resubmitted(slurm, archive, reference, tmp_path):
    work = Work(slurm, tmp_path, archive)
    job = work.submit(work.submit_command)
    work.wait_for_annotation(FOLDERS[LONG])
    killed = time.monotonic()
    slurm.kill_slurmd()
    slurm.start_slurmd()
    # The controller finds the task gone once slurmd is back and fails it
    # (this cluster does not requeue); the array goes on.
    states = slurm.wait_job(job)
    failed_after = time.monotonic() - killed
    assert states[LONG][0] == "NODE_FAIL", states
    assert all(states[i] == ("COMPLETED", "0:0") for i in states if i != LONG), states
    slurm.wait_idle()
    _measure("node-fail", {"array_done_after_kill_s": round(failed_after, 1)})
    _resume_long(work, reference, job, "slurmd-killed")


def test_too_small_mem_fails_one_file(slurm, archive, reference, tmp_path):
    work = Work(slurm, tmp_path, archive)
    folder = FOLDERS[SMALL_MEM]
    job = work.submit(f"mkdir -p logs\nsbatch --mem=100M --array={SMALL_MEM} vorn-array.sh")
    states = slurm.wait_job(job)
    assert states == {SMALL_MEM: ("COMPLETED", "0:0")}, slurm.tail()
    summary, lines = _task_log_lines(work, job, SMALL_MEM)
    big = "ARCHIVE/site-C/2024-11-05/SMC01_20241105_230000.flac"
    [line] = lines
    assert re.fullmatch(rf"FAILED {big}: {big}: not enough memory: processing it needs about "
                        r"(\d+) MiB, (\d+) MiB available", line), line
    need, available = map(int, re.findall(r"(\d+) MiB", line))
    assert available < 100 < need, line
    assert "files: 2 done, 0 already done, 1 failed, 0 truncated; .data written: 2\n" in summary
    # The other recordings' annotation files are those of a plain run.
    assert work.files(folder) == _reference_files(reference, folder)
    _measure("small-mem", {"line": line.replace("ARCHIVE/", ""), "mem": "100M"})


def test_mem_by_the_rule_is_enough(slurm, archive, reference, tmp_path):
    # The tasks of the long folder (twelve recordings, several in flight at
    # once) and of the folder with the costliest recording (twenty minutes,
    # the one a too small --mem fails) under the --mem that docs/scaling.md
    # gives for the processors they run on, enforced by the cluster: each
    # finishes every file as a plain run does, and its MaxRSS stays below
    # that --mem.
    work = Work(slurm, tmp_path, archive)
    workers = len(slurm.work_cpus)
    mem_mb = _mem_rule(workers) // 10**6
    measured = {}
    for task in (LONG, SMALL_MEM):
        folder = FOLDERS[task]
        job = work.submit(f"mkdir -p logs\nsbatch --mem={mem_mb}M --array={task} vorn-array.sh")
        rss = MaxRSS(slurm, job)
        rss.start()
        states = slurm.wait_job(job)
        rss.stop.set()
        rss.join()
        assert states == {task: ("COMPLETED", "0:0")}, slurm.tail()
        assert work.files(folder) == _reference_files(reference, folder), folder
        assert _task_log_lines(work, job, task) == reference[1][folder], folder
        assert 0 < rss.kib * 1024 <= mem_mb * 10**6, (folder, rss.kib)
        measured[folder] = {"maxrss_kib": rss.kib,
                            "elapsed_s": slurm.completions(job)[task]["Elapsed"]}
    _measure("mem-rule", {"workers": workers, "mem": f"{mem_mb}M", **measured})


def test_mem_enforced_without_cgroups(slurm, tmp_path):
    # What holds a task to its --mem on this cluster: a process whose
    # resident size passes it is killed at the next sample (its address
    # space, twice --mem, still had room).
    grab = "/usr/bin/python3 -c 'import time; x = bytearray(150 << 20); time.sleep(20)'"
    r = slurm.run(["sbatch", "--mem=100M", "-o", "grab.out", "--wrap", grab], cwd=tmp_path)
    job = int(r.stdout.split()[-1])
    started = time.monotonic()
    while slurm.run(["squeue", "-h", "-j", str(job)]).stdout.strip():
        assert time.monotonic() - started < 15, "not killed"
        time.sleep(0.3)
    r = slurm.run(["scontrol", "-o", "show", "job", str(job)])
    assert "JobState=FAILED" in r.stdout and "ExitCode=0:9" in r.stdout, r.stdout
    assert "exceeded memory limit" in (tmp_path / "grab.out").read_text()


# ---- where the cluster cannot run ---------------------------------------------


@pytest.mark.parametrize("gone, uid, reason", [
    (None, 0, None),
    ("munged", 0, "munged is not installed (Debian packages slurm-wlm and munge)"),
    ("sbatch", 0, "sbatch is not installed (Debian packages slurm-wlm and munge)"),
    ("sstat", 0, "sstat is not installed (Debian packages slurm-wlm and munge)"),
    (None, 1000, "the Slurm daemons run as root here, and this is not root"),
], ids=["ready", "no-munged", "no-sbatch", "no-sstat", "not-root"])
def test_why_the_cluster_cannot_run(monkeypatch, gone, uid, reason):
    monkeypatch.setattr(slurmcluster.shutil, "which",
                        lambda prog: None if prog == gone else f"/usr/bin/{prog}")
    monkeypatch.setattr(slurmcluster.os.path, "exists", lambda path: False)
    monkeypatch.setattr(slurmcluster.os, "geteuid", lambda: uid)
    assert slurmcluster.missing_reason() == reason


def test_a_daemon_that_exits_is_the_reason(tmp_path):
    # A daemon that stops before the cluster is up makes it unavailable,
    # with the daemon's status and the end of its output as the reason the
    # tests are skipped for.
    c = slurmcluster.Cluster.__new__(slurmcluster.Cluster)
    c.dir, c.conf, c.procs = tmp_path, tmp_path / "slurm.conf", {}
    (tmp_path / "log").mkdir()
    c._spawn("munged", ["sh", "-c", "echo 'munged: Error: Keyfile is insecure' >&2; exit 3"])
    with pytest.raises(slurmcluster.Unavailable,
                       match=r"munged exited with status 3 before munged to open its socket: "
                             r"\[munged.out\] munged: Error: Keyfile is insecure"):
        c._wait(lambda: False, "munged to open its socket", 20, "munged")

"""Runs under tight memory: limits on the data segment and the address
space, and a memory cap of a cgroup of its own. The run always ends with
its summary; a file fails only for want of memory, and alone."""
import functools
import os
import re
import struct
import subprocess

import numpy as np
import pytest

from tests import audiogen as ag
from tests import e2e

MiB = 1 << 20


@functools.lru_cache(maxsize=None)
def _sanitized(exe):
    with open(exe, "rb") as f:
        data = f.read()
    # A sanitizer's runtime linked in whole names itself; one linked as a
    # shared library leaves its entry points among the needed symbols.
    return any(mark in data for mark in (b"AddressSanitizer", b"ThreadSanitizer", b"__asan_init",
                                         b"__tsan_init"))


def _need_plain_build(exe):
    if _sanitized(exe):
        pytest.skip("a sanitizer build reserves terabytes of address space: no memory "
                    "limit can be set on it")


@pytest.fixture(scope="module")
def minutes(tmp_path_factory):
    """Sixteen one-minute recordings in the layouts field recorders write,
    each with one call, and a 20-minute stereo one beside them."""
    root = tmp_path_factory.mktemp("minutes")
    kinds = [(44100, 2, "pcm16"), (48000, 2, "pcm24"), (32000, 1, "pcm16"),
             (96000, 1, "pcm24")]
    for i in range(16):
        rate, ch, kind = kinds[i % len(kinds)]
        x = ag.tones(60, rate, (ag.FEMALE, 10.0, 14.0), channels=ch)
        (root / f"m{i:02d}.wav").write_bytes(ag.wav(x, rate, kind))
    rng = np.random.default_rng(5)
    noise = (rng.standard_normal((20 * 60 * 44100, 2)) * 0.02).astype(np.float32)
    (root / "z-long.wav").write_bytes(ag.wav(noise, 44100, "pcm16"))
    return root


def _run_limited(exe, folder, limit):
    for p in folder.glob("*.data"):
        p.unlink()
    return subprocess.run(["prlimit", limit, exe, str(folder)], capture_output=True,
                          timeout=600)


_MEMORY = re.compile(r"FAILED (\S+): \1: not enough memory")


def _memory_failures(r, listed):
    """The files a run failed, after checking that it ended with its summary
    and that every failure was for want of memory."""
    assert r.returncode == 0, (r.returncode, r.stderr[-400:])
    failed = set()
    for line in e2e.parse_stderr(r.stderr, listed):
        m = _MEMORY.match(line)
        assert m, line
        failed.add(m.group(1))
    head = e2e.split_summary(r.stdout)
    assert (f"files: {listed - len(failed)} done, 0 already done, {len(failed)} failed, "
            "0 truncated") in head
    return failed


@pytest.mark.parametrize("limit,all_fit", [(f"--data={512 * MiB}", True),
                                           (f"--as={1024 * MiB}", True),
                                           (f"--data={256 * MiB}", False),
                                           (f"--as={512 * MiB}", False)])
def test_limits_end_with_the_summary(vorn, minutes, limit, all_fit):
    # The same files fail every time: only what cannot fit, decided from
    # the headers, never an allocation that happened to fail. At the looser
    # limits every file fits; at the tighter ones the one-minute files still do.
    _need_plain_build(vorn)
    runs = [_memory_failures(_run_limited(vorn, minutes, limit), 17) for _ in range(3)]
    assert runs[0] == runs[1] == runs[2]
    assert runs[0] == set() if all_fit else runs[0] <= {f"{minutes}/z-long.wav"}


@pytest.fixture(scope="module")
def long_mix(minutes, tmp_path_factory):
    """The one-minute recordings and a 4-hour 48 kHz mono WAV beside them
    (1.4 GB of silence, a sparse file)."""
    root = tmp_path_factory.mktemp("mix")
    for p in minutes.glob("*.wav"):
        os.symlink(p, root / p.name)
    rate, n = 48000, 4 * 3600 * 48000
    head = ag.riff(ag.chunk(b"fmt ", ag.fmt(1, 1, rate, 16))) + b"data" + struct.pack("<I", 2 * n)
    with open(root / "zz-4h.wav", "wb") as f:
        f.write(head)
        f.truncate(len(head) + 2 * n)
    return root


def _child_cgroup():
    """A new memory cgroup below the process's own, and the file its limit
    is written to; or pytest.skip with the reason none can be made."""
    lines = open("/proc/self/cgroup").read().splitlines()
    v1 = [l.split(":", 2)[2] for l in lines if l.split(":", 2)[1] == "memory"]
    if v1:
        parent, limit_file = "/sys/fs/cgroup/memory" + v1[0], "memory.limit_in_bytes"
    else:
        v2 = [l.split(":", 2)[2] for l in lines if l.startswith("0::")]
        if not v2:
            pytest.skip("no memory cgroup controller in /proc/self/cgroup")
        parent, limit_file = "/sys/fs/cgroup" + v2[0], "memory.max"
    child = os.path.join(parent, f"vorn-test-{os.getpid()}")
    try:
        os.mkdir(child)
    except OSError as e:
        pytest.skip(f"cannot make a cgroup below {parent}: {e}")
    if not os.path.exists(os.path.join(child, limit_file)):
        os.rmdir(child)
        pytest.skip(f"{parent} has no memory controller to cap a child cgroup with")
    return child, limit_file


def _run_capped(exe, folder, cap):
    for p in folder.glob("*.data"):
        p.unlink()
    child, limit_file = _child_cgroup()
    try:
        with open(os.path.join(child, limit_file), "w") as f:
            f.write(str(cap))
        swap = os.path.join(child, "memory.memsw.limit_in_bytes")
        if os.path.exists(swap):  # no swap to escape the cap into
            with open(swap, "w") as f:
                f.write(str(cap))
        r = subprocess.run(["sh", "-c", 'echo $$ > "$1/cgroup.procs" && exec "$2" "$3"', "sh",
                            child, exe, str(folder)], capture_output=True, timeout=600)
    finally:
        os.rmdir(child)
    return r


@pytest.mark.parametrize("cap", [256 * MiB, 512 * MiB], ids=["256MiB", "512MiB"])
@pytest.mark.parametrize("which", ["minutes", "long_mix"])
def test_a_cgroup_cap_holds(vorn, request, which, cap):
    # A memory cap on the cgroup vorn runs in: the run is never killed, and
    # at these caps every file, the 4-hour one included, is done.
    _need_plain_build(vorn)
    folder = request.getfixturevalue(which)
    listed = len(list(folder.glob("*.wav")))
    assert _memory_failures(_run_capped(vorn, folder, cap), listed) == set()


def test_a_cap_too_small_for_one_file_fails_that_file_alone(vorn, long_mix):
    # 160 MiB: each one-minute file fits, the 4-hour one does not, and it
    # fails with what it needs and what there is, every time.
    _need_plain_build(vorn)
    listed = len(list(long_mix.glob("*.wav")))
    runs = []
    for _ in range(2):
        r = _run_capped(vorn, long_mix, 160 * MiB)
        runs.append(_memory_failures(r, listed))
        # The one-minute files are done; the long ones may not fit.
        assert f"{long_mix}/zz-4h.wav" in runs[-1]
        assert runs[-1] <= {f"{long_mix}/zz-4h.wav", f"{long_mix}/z-long.wav"}
        [line] = [l for l in e2e.parse_stderr(r.stderr, listed) if "zz-4h" in l]
        assert re.fullmatch(re.escape(f"FAILED {long_mix}/zz-4h.wav: {long_mix}/zz-4h.wav: ") +
                            r"not enough memory: processing it needs about \d+ MiB, \d+ MiB "
                            r"available", line)
    assert runs[0] == runs[1]

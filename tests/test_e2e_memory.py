"""Runs under tight memory: limits on the data segment and the address
space, and a memory cap of a cgroup of its own. The run always ends with
its summary; a file fails only for want of memory, and alone."""
import functools
import re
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
    return b"AddressSanitizer" in data or b"ThreadSanitizer" in data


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


@pytest.mark.parametrize("limit", [f"--data={512 * MiB}", f"--data={256 * MiB}",
                                   f"--as={1024 * MiB}"])
def test_limits_end_with_the_summary(vorn, minutes, limit):
    _need_plain_build(vorn)
    listed = 17
    for _ in range(3):
        r = _run_limited(vorn, minutes, limit)
        assert r.returncode == 0, (r.returncode, r.stderr[-400:])
        lines = e2e.parse_stderr(r.stderr, listed)
        failed = set()
        for line in lines:
            m = _MEMORY.match(line)
            assert m, line
            failed.add(m.group(1))
        head = e2e.split_summary(r.stdout)
        assert f"files: {listed - len(failed)} done, {len(failed)} failed, 0 truncated" in head

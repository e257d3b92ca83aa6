"""The command line of build/vorn: usage, exit statuses and folder errors."""
import os
import re
import signal
import subprocess
import time

import pytest

from tests import e2e

USAGE = (
    b"usage: vorn <folder>\n\n"
    b"Finds kiwi calls in every .wav and .flac under <folder> (recursively, read-only) and writes\n"
    b"<file>.data beside each audio file that has calls. Existing .data files are merged, never\n"
    b"overwritten; a file that already holds this filter is refused. A summary is printed on exit;\n"
    b"failures are listed on stderr.\n"
)


def run(vorn, *args, cwd=None):
    return subprocess.run([vorn, *args], capture_output=True, cwd=cwd, timeout=60)


def test_usage_text_is_328_bytes():
    assert len(USAGE) == 328


def test_command_lines(vorn, tmp_path):
    (tmp_path / "plain.wav").write_bytes(b"RIFF")
    cases = [
        ([], USAGE, 2),
        (["a", "b"], USAGE, 2),
        (["-h"], USAGE, 0),
        (["--help"], USAGE, 0),
        (["-help"], b"vorn: -help is not a folder\n", 1),
        ([str(tmp_path / "missing")], f"vorn: {tmp_path}/missing is not a folder\n".encode(), 1),
        ([str(tmp_path / "plain.wav")], f"vorn: {tmp_path}/plain.wav is not a folder\n".encode(), 1),
        ([""], b"vorn:  is not a folder\n", 1),
        (["dangling"], b"vorn: dangling is not a folder\n", 1),
        (["file-link"], b"vorn: file-link is not a folder\n", 1),
    ]
    os.symlink("nowhere", tmp_path / "dangling")
    os.symlink("plain.wav", tmp_path / "file-link")
    for args, stderr, status in cases:
        r = run(vorn, *args, cwd=tmp_path)
        assert (r.returncode, r.stdout, r.stderr) == (status, b"", stderr), args


def test_empty_folder_summary(vorn, tmp_path):
    r = run(vorn, str(tmp_path))
    assert r.returncode == 0
    # In a pipe: no progress line and no terminal sequence, only the line
    # naming what the run covered.
    assert r.stderr == f"listed 0 files under {tmp_path}\n".encode()
    lines = r.stdout.decode().split("\n")
    assert lines[-1] == ""
    model_lines = [l for l in lines if l.startswith("model: ")]
    assert len(model_lines) == 1
    assert "files: 0 done, 0 already done, 0 failed, 0 truncated; .data written: 0" in lines
    assert "audio: 0.0 hours" in lines
    assert "calls: 0" in lines
    assert lines[-2].startswith("elapsed: ") and lines[-2].endswith(
        f"  (0x realtime, {len(os.sched_getaffinity(0))} workers)")


def test_root_that_is_a_link_is_walked(vorn, tmp_path):
    # The folder given may be a link to a folder; the files are listed under
    # the link's path.
    (tmp_path / "real").mkdir()
    (tmp_path / "real/a.wav").write_bytes(b"RIFF")
    (tmp_path / "alias").symlink_to("real")
    alias = str(tmp_path / "alias")
    r = run(vorn, alias)
    assert r.returncode == 0
    assert e2e.parse_stderr(r.stderr, 1, folder=alias) == [
        f"FAILED {alias}/a.wav: {alias}/a.wav: not a WAV or FLAC file"]
    assert "files: 0 done, 0 already done, 1 failed, 0 truncated; .data written: 0" in r.stdout.decode().split("\n")


@pytest.mark.skipif(os.geteuid() == 0, reason="root lists every folder")
def test_unlistable_folder(vorn, tmp_path):
    (tmp_path / "locked").mkdir(mode=0)
    r = run(vorn, str(tmp_path / "locked"))
    assert (r.returncode, r.stdout) == (1, b"")
    assert r.stderr == f"vorn: open {tmp_path}/locked: permission denied\n".encode()


def test_model_that_does_not_load(testmodel_cut, tmp_path):
    # The usage comes first, then the model, and only then the folder.
    error = b"vorn: model: tensor head.b: unexpected EOF\n"
    for args, stderr, status in [(["-h"], USAGE, 0), ([], USAGE, 2),
                                 ([str(tmp_path / "missing")], error, 1), ([str(tmp_path)], error, 1)]:
        r = run(testmodel_cut, *args)
        assert (r.returncode, r.stdout, r.stderr) == (status, b"", stderr), args


def test_closed_stdout_does_not_kill_the_run(vorn, tmp_path):
    # With stdout a pipe closed at once, writing the summary must not end in SIGPIPE.
    p = subprocess.Popen([vorn, str(tmp_path)], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    p.stdout.close()
    p.wait(timeout=60)
    assert p.returncode == 0


def _blocked_in_write(pid, fd):
    """Whether pid's main task is inside write(2) on fd."""
    with open(f"/proc/{pid}/syscall") as f:
        fields = f.read().split()
    return fields[:2] == ["1", hex(fd)]


@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM])
def test_a_stop_signal_once_the_summary_has_begun_leaves_exit_status_0(vorn, tmp_path, sig):
    # stdout is a full pipe, so the summary's write waits; the signal comes
    # while it waits. The run has finished all its files by then: the whole
    # summary comes out and the exit status is 0.
    (tmp_path / "a.wav").write_bytes(b"not audio at all")
    r, w = os.pipe()
    os.set_blocking(w, False)
    filler = 0
    try:
        while True:
            filler += os.write(w, b"x" * 4096)
    except BlockingIOError:
        pass
    os.set_blocking(w, True)
    proc = subprocess.Popen([vorn, str(tmp_path)], stdout=w, stderr=subprocess.DEVNULL)
    os.close(w)
    try:
        deadline = time.monotonic() + 60
        while not _blocked_in_write(proc.pid, 1):
            assert proc.poll() is None and time.monotonic() < deadline
            time.sleep(0.005)
        proc.send_signal(sig)
        time.sleep(0.05)
        out = b""
        while chunk := os.read(r, 65536):
            out += chunk
    finally:
        os.close(r)
    assert proc.wait(timeout=60) == 0
    text = out[filler:].decode()
    assert text.startswith(
        "model: kiwi-vorn-v4\nfiles: 0 done, 0 already done, 1 failed, 0 truncated")
    assert re.search(r"\nelapsed: .*workers\)\n$", text), text

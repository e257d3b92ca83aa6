"""The command line of build/vorn: usage, exit statuses and folder errors."""
import os
import subprocess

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
    ]
    for args, stderr, status in cases:
        r = run(vorn, *args, cwd=tmp_path)
        assert (r.returncode, r.stdout, r.stderr) == (status, b"", stderr), args


def test_empty_folder_summary(vorn, tmp_path):
    r = run(vorn, str(tmp_path))
    assert r.returncode == 0
    assert r.stderr == b"\r\x1b[K"
    lines = r.stdout.decode().split("\n")
    assert lines[-1] == ""
    model_lines = [l for l in lines if l.startswith("model: ")]
    assert len(model_lines) == 1
    assert "files: 0 done, 0 failed, 0 truncated; .data written: 0" in lines
    assert "audio: 0.0 hours" in lines
    assert "calls: 0" in lines
    assert lines[-2].startswith("elapsed: ") and lines[-2].endswith(
        f"  (0x realtime, {len(os.sched_getaffinity(0))} workers)")


def test_closed_stdout_does_not_kill_the_run(vorn, tmp_path):
    # With stdout a pipe closed at once, writing the summary must not end in SIGPIPE.
    p = subprocess.Popen([vorn, str(tmp_path)], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    p.stdout.close()
    p.wait(timeout=60)
    assert p.returncode == 0

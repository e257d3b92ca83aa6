"""Whole runs of vorn with a tone model over folder trees: what is listed,
what is written beside each recording, and what the run prints."""
import pathlib
import subprocess
import sys

from tests import e2e

ROOT = pathlib.Path(__file__).resolve().parent.parent


def test_mixed_folder(tone_vorn, tmp_path):
    root = tmp_path / "rec"
    listed, expected = e2e.mixed_folder(root)
    before = e2e.tree_files(root)

    r = e2e.run(tone_vorn, root)

    assert r.returncode == 0
    assert e2e.parse_stderr(r.stderr, len(listed), folder=root) == []
    assert e2e.split_summary(r.stdout) == e2e.summary(
        done=len(listed), failed=0, truncated=0, written=len(expected), hours="0.0",
        calls=e2e.MIXED_CALLS)
    after = e2e.tree_files(root)
    # The recordings are only read; the one new entry beside each recording
    # with calls is its annotation file, with exactly the bytes expected, and
    # no temporary file is left.
    assert {k: v for k, v in after.items() if k in before} == before
    assert {k: v for k, v in after.items() if k not in before} == \
        {name + ".data": data for name, data in expected.items()}


def test_relative_root_and_root_forms(testmodel, tmp_path):
    # The root as given on the command line: "." lists bare names, and a
    # doubled trailing separator does not show in the paths.
    root = tmp_path / "rec"
    listed, expected = e2e.mixed_folder(root)
    for arg, cwd in ((".", root), ("./rec//", tmp_path)):
        r = e2e.run(testmodel, arg, cwd=cwd)
        assert r.returncode == 0
        lines = e2e.parse_stderr(r.stderr, len(listed), folder=arg)
        if arg == ".":
            assert lines == []
        else:
            # Second run: each finished recording is named as listed.
            assert sorted(lines) == sorted(f"already done rec/{n}" for n in expected)


def test_on_a_terminal_lines_replace_the_progress_line(testmodel, tmp_path):
    # Standard error on a terminal: the progress line, each log line after
    # "\r\033[K" and the erase at the end, and no line naming the listing.
    root = tmp_path / "rec"
    listed, expected = e2e.mixed_folder(root)
    (root / "bad.wav").write_bytes(b"not audio")
    status, out, err = e2e.run_on_terminal(testmodel, root)
    assert status == 0
    assert e2e.parse_terminal_stderr(err, len(listed) + 1) == [
        f"FAILED {root}/bad.wav: {root}/bad.wav: not a WAV or FLAC file"]
    assert e2e.split_summary(out).split("\n")[1] == \
        f"files: {len(listed)} done, 0 already done, 1 failed, 0 truncated; .data written: {len(expected)}"
    # The same folder again, in a pipe: plain lines alone.
    r = e2e.run(testmodel, root)
    lines = e2e.parse_stderr(r.stderr, len(listed) + 1, folder=root)
    assert sorted(lines) == sorted([f"FAILED {root}/bad.wav: {root}/bad.wav: not a WAV or FLAC file"]
                                   + [f"already done {root}/{n}" for n in expected])


def test_long_file_with_many_windows(testmodel, tmp_path):
    # Ten minutes (many chunks of the forward pass): calls
    # near the start, across the 1024-frame chunk seams and at the very end.
    rate, seconds = 16000, 600
    parts = [(e2e.ag.FEMALE, 10.5, 13.5), (e2e.ag.MALE, 151.0, 154.0),
             (e2e.ag.FEMALE, 300.5, 330.5), (e2e.ag.MALE, 596.0, 599.5)]
    x = e2e.ag.tones(seconds, rate, *parts)
    (tmp_path / "long.wav").write_bytes(e2e.ag.wav(x, rate))
    r = e2e.run(testmodel, tmp_path)
    assert r.returncode == 0
    assert e2e.parse_stderr(r.stderr, 1) == []
    # A tone from a to b lies in windows j with 2.5 j < b and 2.5 j + 5 > a;
    # the last window of the file starts at 595 s.
    assert (tmp_path / "long.wav.data").read_bytes() == e2e.ag.data_file(seconds, [
        (7.5, 17.5, rate, "Kiwi", "Female"),
        (147.5, 157.5, rate, "Kiwi", "Male"),
        (297.5, 335, rate, "Kiwi", "Female"),
        (592.5, 600, rate, "Kiwi", "Male"),
    ])
    assert e2e.split_summary(r.stdout) == e2e.summary(
        1, 0, 0, 1, "0.2", {"Kiwi/Female": 2, "Kiwi/Male": 2})


def test_committed_tone_models_are_what_the_script_writes(tmp_path):
    subprocess.run([sys.executable, "-m", "tests.testmodel.make_tone_models", str(tmp_path)],
                   cwd=ROOT, check=True)
    for name in ("tone.vornw", "tone-callhead.vornw", "tone-other.vornw", "tone-cut.vornw"):
        assert (tmp_path / name).read_bytes() == (ROOT / "tests/testmodel" / name).read_bytes()

"""Running again, and with other worker counts: the same folder gives the
same annotation files and the same counts."""
import shutil

import e2e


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
    assert sorted(e2e.parse_stderr(second.stderr, len(listed))) == sorted(
        f"FAILED {root}/{n}: {root}/{n}.data already contains filter 'kiwi-vorn-v4' "
        f"(refusing to clobber)" for n in expected)
    # Only the files without calls count as done, with their audio and no calls.
    assert e2e.split_summary(second.stdout) == e2e.summary(
        done=len(listed) - len(expected), failed=len(expected), truncated=0, written=0,
        hours="0.0", calls={})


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

"""A file system that takes no locks (NFS mounted without them), made with
a preloaded shim whose flock fails with ENOLCK: vorn warns once and still
writes every annotation file, and an edit that another writer makes while
vorn writes is merged, not lost."""
import os
import shutil
import subprocess

import pytest

from tests import audiogen as ag
from tests import e2e

SHIM = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

int flock(int fd, int op) {
  (void)fd;
  (void)op;
  errno = ENOLCK;
  return -1;
}

/* A reviewer's editor that takes no lock: on the first chmod of a
   temporary file of EDIT_TARGET (the last step of vorn's write before its
   rename) the file EDIT_FROM is renamed over EDIT_TARGET. */
int chmod(const char* path, mode_t mode) {
  static int done;
  static int (*real)(const char*, mode_t);
  if (!real) real = (int (*)(const char*, mode_t))dlsym(RTLD_NEXT, "chmod");
  const char* target = getenv("EDIT_TARGET");
  const char* from = getenv("EDIT_FROM");
  if (!done && target && from) {
    const char* slash = strrchr(target, '/');
    const char* base = slash ? slash + 1 : target;
    char prefix[4096];
    snprintf(prefix, sizeof prefix, "/.%s.tmp", base);
    if (strstr(path, prefix)) {
      done = 1;
      if (rename(from, target) != 0) abort();
    }
  }
  return real(path, mode);
}
"""

TONE = ag.wav(ag.tones(8, 8000, (ag.FEMALE, 1.0, 4.0)), 8000)
OURS = ('[0,7.5,0,8000,[{"calltype":"Female","certainty":70,"filter":"kiwi-vorn-v4",'
        '"species":"Kiwi"}]]')
READ = b'[{"Reviewer":"Ana"},[1,2,0,8000,[{"species":"Morepork"}]]]'
EDITED = b'[{"Reviewer":"Ana"},[1,2,0,8000,[{"species":"Weka"}]]]'


@pytest.fixture(scope="module")
def shim(tmp_path_factory):
    cc = shutil.which("cc") or shutil.which("gcc")
    if cc is None:
        pytest.fail("no C compiler (Debian package build-essential)")
    d = tmp_path_factory.mktemp("shim")
    (d / "shim.c").write_text(SHIM)
    so = d / "noflock.so"
    subprocess.run([cc, "-shared", "-fPIC", "-O1", "-o", str(so), str(d / "shim.c"), "-ldl"],
                   check=True)
    return so


def _run(exe, folder, shim, **env):
    full = dict(os.environ, LD_PRELOAD=str(shim), **env)
    # A sanitizer's runtime wants to come first; the shim only adds symbols.
    full["ASAN_OPTIONS"] = ":".join(
        o for o in [os.environ.get("ASAN_OPTIONS", ""), "verify_asan_link_order=0"] if o)
    return subprocess.run([exe, str(folder)], capture_output=True, env=full, timeout=600)


def test_a_folder_that_cannot_be_locked_is_warned_of_once(testmodel, tmp_path, shim):
    root = tmp_path / "rec"
    for sub in ("a", "b"):
        (root / sub).mkdir(parents=True)
        for i in range(3):
            (root / sub / f"t{i}.wav").write_bytes(TONE)
    (root / "a" / "t0.wav.data").write_bytes(READ)
    r = _run(testmodel, root, shim)
    assert r.returncode == 0, r.stderr[-400:]
    lines = e2e.parse_stderr(r.stderr, 6)
    # Once per run, naming the first folder met (files are written in the
    # order they finish), whatever else fails to lock.
    assert len(lines) == 1
    assert lines[0] in [f"warning: cannot lock the folder {root}/{sub}/: no locks available; "
                        "annotation files are written without the lock, each checked just "
                        "before it is replaced" for sub in ("a", "b")]
    assert e2e.split_summary(r.stdout) == e2e.summary(
        done=6, failed=0, truncated=0, written=6, hours="0.0", calls={"Kiwi/Female": 6})
    new = ag.data_file(8, [(0, 7.5, 8000, "Kiwi", "Female")])
    for sub in ("a", "b"):
        for i in range(3):
            data = (root / sub / f"t{i}.wav.data").read_bytes()
            if (sub, i) == ("a", 0):
                assert data == (b'[{"Reviewer":"Ana"},[0,7.5,0,8000,[{"calltype":"Female",'
                                b'"certainty":70,"filter":"kiwi-vorn-v4","species":"Kiwi"}]],'
                                b'[1,2,0,8000,[{"certainty":0,"species":"Morepork"}]]]')
            else:
                assert data == new
    assert sorted(p.name for p in (root / "a").iterdir() if p.name.startswith(".")) == []


@pytest.mark.parametrize("existed", [True, False], ids=["merged", "created"])
def test_an_edit_made_while_vorn_writes_is_kept(testmodel, tmp_path, shim, existed):
    # The reviewer renames an edited file over the annotation file after vorn
    # has read it and just before vorn's rename: vorn sees that the file is no
    # longer the one it read, and merges into the edit instead.
    root = tmp_path / "rec"
    root.mkdir()
    audio = root / "a.wav"
    audio.write_bytes(TONE)
    target = root / "a.wav.data"
    if existed:
        target.write_bytes(READ)
    edit = tmp_path / "edited.data"
    edit.write_bytes(EDITED)
    r = _run(testmodel, root, shim, EDIT_TARGET=str(target), EDIT_FROM=str(edit))
    assert r.returncode == 0, r.stderr[-400:]
    assert not edit.exists()  # the edit was made during the run
    assert len(e2e.parse_stderr(r.stderr, 1)) == 1  # the lock warning alone
    assert e2e.split_summary(r.stdout) == e2e.summary(
        done=1, failed=0, truncated=0, written=1, hours="0.0", calls={"Kiwi/Female": 1})
    assert target.read_bytes() == (b'[{"Reviewer":"Ana"},' + OURS.encode() +
                                   b',[1,2,0,8000,[{"certainty":0,"species":"Weka"}]]]')


def test_the_documented_flock_keeps_vorn_out_while_a_reviewer_saves(testmodel, tmp_path):
    # The reviewer holds the folder's lock (util-linux flock, as
    # docs/reviewing.md shows) from before vorn reads the file until after
    # the edited file is in place: vorn waits, and merges into the edit.
    flock = shutil.which("flock")
    if flock is None:
        pytest.fail("flock is missing (Debian package util-linux)")
    import time
    root = tmp_path / "rec"
    root.mkdir()
    (root / "a.wav").write_bytes(TONE)
    target = root / "a.wav.data"
    target.write_bytes(READ)
    edit = tmp_path / "edited.data"
    edit.write_bytes(EDITED)
    started = tmp_path / "started"
    reviewer = subprocess.Popen(
        [flock, str(root), "sh", "-c", f'touch "{started}"; sleep 1.5; cp "{edit}" "{target}"'])
    try:
        for _ in range(500):
            if started.exists():
                break
            time.sleep(0.01)
        assert started.exists()
        r = e2e.run(testmodel, root)
    finally:
        assert reviewer.wait(timeout=60) == 0
    assert r.returncode == 0
    assert e2e.parse_stderr(r.stderr, 1) == []
    assert target.read_bytes() == (b'[{"Reviewer":"Ana"},' + OURS.encode() +
                                   b',[1,2,0,8000,[{"certainty":0,"species":"Weka"}]]]')

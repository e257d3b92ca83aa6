"""What cmake --install puts under a prefix (both programs, stripped, and
both manual pages), and make uninstall taking exactly that away again."""
import shutil
import subprocess

import pytest

from tests.conftest import BUILD, ROOT

INSTALLED = ["bin/vorn", "bin/vorn-table", "share/man/man1/vorn-table.1", "share/man/man1/vorn.1"]


def _has_symbols(path):
    out = subprocess.run(["readelf", "--section-headers", "--wide", str(path)], check=True,
                         capture_output=True, text=True).stdout
    return ".symtab" in out


@pytest.fixture
def manifest_kept():
    """cmake --install rewrites the build folder's install manifest: keep
    the one a real install left there."""
    manifest = BUILD / "install_manifest.txt"
    saved = manifest.read_bytes() if manifest.exists() else None
    yield manifest
    if saved is None:
        manifest.unlink(missing_ok=True)
    else:
        manifest.write_bytes(saved)


def test_install_and_uninstall(tmp_path, manifest_kept):
    prefix = tmp_path / "prefix"
    subprocess.run(["cmake", "--install", str(BUILD), "--prefix", str(prefix)], check=True,
                   capture_output=True)
    files = sorted(str(p.relative_to(prefix)) for p in prefix.rglob("*") if p.is_file())
    assert files == INSTALLED
    for name in ("vorn", "vorn-table"):
        assert _has_symbols(BUILD / name), "the check below could not fail"
        assert not _has_symbols(prefix / "bin" / name), f"{name} is installed unstripped"
        r = subprocess.run([prefix / "bin" / name, "--help"], capture_output=True)
        assert r.returncode == 0 and r.stderr.startswith(f"usage: {name} ".encode())
    for page in ("vorn.1", "vorn-table.1"):
        assert (prefix / "share/man/man1" / page).read_bytes() == (ROOT / "docs/man" / page).read_bytes()
        r = subprocess.run(["man", "--warnings", "-l", str(prefix / "share/man/man1" / page)],
                           capture_output=True, env={"MANWIDTH": "80", "PATH": "/usr/bin:/bin"})
        assert r.returncode == 0 and r.stderr == b"", r.stderr
        assert b"EXIT STATUS" in r.stdout

    listed = manifest_kept.read_text().split()
    assert sorted(listed) == sorted(str(prefix / f) for f in INSTALLED)
    kept = tmp_path / "manifest.txt"
    shutil.copy(manifest_kept, kept)
    (prefix / "bin/other").write_text("not ours")
    r = subprocess.run(["make", "-s", "-C", str(ROOT), "uninstall", f"MANIFEST={kept}"],
                       capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
    assert sorted(r.stdout.splitlines()) == sorted(f"removed {prefix / f}" for f in INSTALLED)
    left = sorted(str(p.relative_to(prefix)) for p in prefix.rglob("*") if p.is_file())
    assert left == ["bin/other"]

import subprocess


def test_unknown_subcommand_lists_commands(probe):
    r = subprocess.run([probe, "no-such-command"], capture_output=True)
    assert r.returncode == 2
    assert r.stdout == b""
    assert r.stderr.startswith(b"usage: vorn-probe <command> [args]\ncommands:\n")

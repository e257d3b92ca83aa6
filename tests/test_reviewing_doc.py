"""docs/reviewing.md, run command by command: the first try as written on
the demo recordings, then the loop on a small generated archive: vorn, a
review, retraining (with --smoke added, so it takes seconds), a vorn built
with the new model, scoring, and the rerun over the archive."""
import json
import os
import pathlib
import re
import subprocess

from tests import fieldkit
from train.replica import modelfile

ROOT = pathlib.Path(__file__).resolve().parent.parent
DOC = ROOT / "docs" / "reviewing.md"
FILTER = "kiwi-field-2027"


TRY_HEADING = "A first try, in a few minutes"


def sections():
    """The document's sections in order: (heading, its sh blocks)."""
    parts = re.split(r"^## (.*)$", DOC.read_text(), flags=re.M)
    return [(h, re.findall(r"```sh\n(.*?)```", body, re.S)) for h, body in zip(parts[1::2], parts[2::2])]


def doc_blocks():
    """The blocks of the loop, after the first try."""
    return [b for h, blocks in sections() if h != TRY_HEADING for b in blocks]


def shell(block, env, vorn, smoke=True):
    """Runs one block of the document as written, from the top folder of
    the sources; vorn's own build stands for build/vorn, and the
    retraining gets --smoke unless it has it (smoke=False: as written)."""
    script = re.sub(r"(?<![\w/$\"])build/vorn\b", vorn, block)
    if smoke:
        script, builds = re.subn(r"(-m train\.build_model (?:(?!--smoke)[^\n])*)$", r"\1 --smoke", script,
                                 flags=re.M)
        assert builds or "build_model" not in script, script
    r = subprocess.run(["bash", "-euo", "pipefail", "-c", script], cwd=ROOT, env=env,
                       capture_output=True, text=True, timeout=900)
    assert r.returncode == 0, f"{script}\nstdout:\n{r.stdout}\nstderr:\n{r.stderr}"
    return r.stdout


def data_files(field):
    return {str(p.relative_to(field)): p.read_bytes() for p in sorted(field.rglob("*.data"))}


def reviewed_events(truths, reviewed_files):
    return sum(len(truths[rel]["events"]) for rel in reviewed_files)


def test_the_document_starts_with_a_smoke_sized_try_of_the_whole_loop(tmp_path, vorn):
    (heading, [block]), *_ = sections()
    assert heading == TRY_HEADING
    assert "-m train.build_model " in block and " --smoke" in block
    demo = sorted(p.name for p in (ROOT / "demo").iterdir())
    env = dict(os.environ, TRY=str(tmp_path / "try"))
    out = shell(block, env, vorn, smoke=False)
    field = tmp_path / "try" / "field" / "demo"
    # Nothing is written among the sources' demo recordings.
    assert sorted(p.name for p in (ROOT / "demo").iterdir()) == demo
    # vorn with the embedded model first, its labels taken as reviewed.
    first, _, rest = out.rpartition("\nmodel: kiwi-try\n")  # the last run's summary
    assert first.startswith("model: kiwi-vorn-v4\nfiles: 4 done, 0 already done, 0 failed")
    files = {d.name: json.loads(d.read_text()) for d in field.glob("*.data")}
    filters = {name: {lab.get("filter") for seg in doc[1:] for lab in seg[4]} for name, doc in files.items()}
    reviewed = {name for name, doc in files.items() if doc[0]["Reviewer"] == "try"}
    assert reviewed and reviewed == {name for name, f in filters.items() if "kiwi-vorn-v4" in f}
    assert {doc[0]["Reviewer"] for name, doc in files.items() if name not in reviewed} <= {"None"}
    # The smoke model, under its own filter, trained on those recordings;
    # its labels are written beside the first ones.
    hdr, _ = modelfile.read(tmp_path / "try" / "model" / "kiwi-try.vornw")
    assert hdr["filter"] == "kiwi-try"
    assert f"kiwi-try (trained on {len(reviewed)} reviewed field recordings" in hdr["name"]
    assert set().union(*filters.values()) <= {"kiwi-vorn-v4", "kiwi-try"}
    # Scored through the build with it, then run again over the copy.
    assert "== through vorn" in first and "(filter kiwi-try)" in first
    assert re.match(r"files: 4 done, 0 already done, 0 failed, 0 truncated;", rest), rest
    assert (tmp_path / "try" / "build" / "vorn").is_file()


def test_the_documented_loop_runs_end_to_end(tmp_path, vorn):
    field, work = tmp_path / "field", tmp_path / "work"
    truths = fieldkit.make_archive(field)
    env = dict(os.environ, FIELD=str(field), WORK=str(work))
    blocks = doc_blocks()
    # run vorn; metadata-only file; retrain; build (two commands); score
    # (two builds); rerun.
    assert len(blocks) == 6, blocks
    assert "--filter " + FILTER in blocks[2] and "--reviewed" in blocks[2]

    # 1. vorn over the archive, with the embedded model.
    out = shell(blocks[0], env, vorn)
    assert out.startswith("model: kiwi-vorn-v4\n")
    first = data_files(field)
    assert first, "vorn found no calls in the fixture"

    # 2. The review, as the document tells a person to do it, and the
    # metadata-only file of a recording checked and found empty.
    edits = fieldkit.review(field, truths)
    assert set(edits) == {k[:-len(".data")] for k in first} - {fieldkit.UNREVIEWED}
    shell(blocks[1], env, vorn)
    empty = json.loads((field / (fieldkit.EMPTY + ".data")).read_text())
    assert len(empty) == 1 and empty[0]["Reviewer"] == "Ana"
    reviewed_files = set(edits) | {fieldkit.EMPTY}
    before_rerun = data_files(field)

    # 3. Retraining: the new model names itself, and the build says what it
    # used, skipped and set aside.
    out = shell(blocks[2], env, vorn)
    model = work / "model" / f"{FILTER}.vornw"
    hdr, _ = modelfile.read(model)
    assert hdr["filter"] == FILTER and hdr["name"].startswith(FILTER + " ")
    assert f"reviewed recordings: {len(reviewed_files)} (1 reviewed empty)" in out
    n_skipped = len(fieldkit.RECORDINGS) - len(reviewed_files)
    assert f"skipped: {n_skipped} recordings" in out
    assert '1 not reviewed (Reviewer "None")' in out
    assert re.search(r"^estimate: about .* of new disk use", out, re.M)
    assert out.index("estimate:") < out.index("rendering train")
    log = (work / "model" / "build.log").read_text()
    assert f"  skipped {field / fieldkit.UNREVIEWED}: not reviewed" in log
    sides = {}
    for side, path in re.findall(r"^  (training|validation) +(\S+)$", log, re.M):
        sides.setdefault(pathlib.Path(path).parent.name, set()).add(side)
    assert sides and all(len(s) == 1 for s in sides.values()), sides
    assert {"training", "validation"} == set().union(*sides.values())

    # 4. vorn built with the new model.
    shell(blocks[3], env, vorn)
    field_vorn = work / "build" / "vorn"
    assert field_vorn.is_file()

    # 5. Scoring both builds on the reviewed recordings: the table of make
    # eval, over the reviewed labels alone; the files are not touched.
    out = shell(blocks[4], env, vorn)
    assert data_files(field) == before_rerun
    tables = out.split("== through vorn")[1:]
    assert len(tables) == 2
    assert f"(filter {FILTER})" in tables[0] and "(filter kiwi-vorn-v4)" in tables[1]
    n_true = reviewed_events(truths, reviewed_files)
    for t in tables:
        assert f"{len(reviewed_files)} recordings" in t
        assert f"/{n_true} true calls found)" in t
        assert "confusion (rows: truth; columns: label written)" in t
    # The embedded model wrote the segments the review kept, so through it
    # every reviewed call is found.
    assert all(e["kept"] == 1 and e["corrected"] == e["added"] == 0 for e in edits.values())
    assert f"call recall    1.000 ({n_true}/{n_true} true calls found)" in tables[1]
    assert f"call precision 1.000 ({n_true} predicted calls)" in tables[1]

    # 6. The rerun with the new model: its filter on the summary, no file
    # refused, and whatever it writes carries its filter beside what the
    # files held.
    out = shell(blocks[5], env, vorn)
    assert out.startswith(f"model: {FILTER}\n")
    assert re.search(r"^files: 9 done, 0 already done, 0 failed, 0 truncated;", out, re.M), out
    after = data_files(field)
    for rel, old in before_rerun.items():
        old_doc, new_doc = json.loads(old), json.loads(after[rel])
        assert new_doc[0] == old_doc[0]
        kept = [s for s in new_doc[1:] if all(lab.get("filter") != FILTER for lab in s[4])]
        assert sorted(map(json.dumps, kept)) == sorted(map(json.dumps, old_doc[1:]))


def test_a_model_of_another_filter_writes_beside_the_old_labels(tmp_path, vorn):
    """The document's build and rerun commands with a model that surely
    detects: the tone model of the end-to-end tests under the new filter.
    Its labels join the embedded model's and the reviewer's in the file."""
    from tests import audiogen
    from tests.testmodel import make_tone_models
    field, work = tmp_path / "field", tmp_path / "work"
    (work / "model").mkdir(parents=True)
    hdr = make_tone_models.header("tone model under a field filter")
    hdr["filter"] = FILTER
    modelfile.write(work / "model" / f"{FILTER}.vornw", hdr, make_tone_models.tensors())
    (field / "site-a").mkdir(parents=True)
    audio = field / "site-a" / "tone.wav"
    audio.write_bytes(audiogen.wav(audiogen.tones(10.0, 16000, (2000, 1.0, 4.0)), 16000))
    old = [{"Duration": 10, "Operator": "Auto", "Reviewer": "Ana"},
           [0, 5, 0, 16000, [{"calltype": "Male", "certainty": 70, "filter": "kiwi-vorn-v4", "species": "Kiwi"}]],
           [6, 8, 0, 0, [{"certainty": 100, "species": "Possum"}]]]
    data = field / "site-a" / "tone.wav.data"
    data.write_text(json.dumps(old, separators=(",", ":")))
    env = dict(os.environ, FIELD=str(field), WORK=str(work))
    blocks = doc_blocks()
    shell(blocks[3], env, vorn)
    out = shell(blocks[5], env, vorn)
    assert out.startswith(f"model: {FILTER}\n")
    assert re.search(r"^files: 1 done, 0 already done, 0 failed, 0 truncated; \.data written: 1$", out, re.M), out
    doc = json.loads(data.read_text())
    assert doc[0] == old[0]
    new = [s for s in doc[1:] if s not in old[1:]]
    assert [s for s in doc[1:] if s in old[1:]] == old[1:]
    assert len(new) == 1 and new[0][4] == [{"calltype": "Male", "certainty": new[0][4][0]["certainty"],
                                             "filter": FILTER, "species": "Kiwi"}]
    # A second run of the same build leaves the file it has written alone.
    again = subprocess.run([str(work / "build" / "vorn"), str(field)], capture_output=True, text=True)
    assert f"already done {audio}\n" in again.stderr
    assert re.search(r"^files: 0 done, 1 already done, 0 failed, 0 truncated; \.data written: 0$",
                     again.stdout, re.M), again.stdout

import numpy as np
import pytest

from train.learning import stream
from train.data import realbank
from train.evaluation import real


@pytest.mark.parametrize("path, kind", [
    ("usr/share/games/megaglest/tilesets/autumn/sounds/owl.ogg", "owl"),
    ("usr/share/games/megaglest/tilesets/fernland/sounds/night.ogg", "night"),
    ("usr/share/games/flare/mods/fantasycore/soundfx/environment/forest_owl_loop.ogg", "owl"),
    ("audio/ambient/weather/rain_11.ogg", "rain"),
    ("audio/ambient/weather/thunder_10.ogg", "thunder"),
    ("audio/ambient/weather/snowstorm_11.ogg", "wind"),
    ("audio/ambient/dayscape/day_temperate_11.ogg", "day"),
    ("usr/share/tuxpaint/stamps/animals/birds/blackbird.ogg", "bird"),
    ("usr/share/tuxpaint/stamps/animals/amphibians/tree_frog.ogg", "frog"),
    ("usr/share/games/widelands/data/sound/animals/crickets1_00.ogg", "insect"),
    ("usr/share/games/widelands/data/sound/animals/coyote_00.ogg", "mammal"),
    ("usr/share/qabcs/abcs/all/noises/accordion.ogg", "other"),
    ("usr/share/qabcs/abcs/en/sounds/words/owl.ogg", "voice"),
    ("usr/share/games/megaglest/techs/megapack/factions/tech/units/archer/sounds/archer_select3.wav", "voice"),
    ("usr/share/games/searchandrescue/sounds/helicopter_engine_outside2.wav", "engine"),
    ("usr/share/games/redeclipse/data/sounds/ambience/distant_cars.ogg", "engine"),
    ("usr/share/games/redeclipse/data/sounds/ambience/cycadas.ogg", "insect"),
    ("usr/share/games/berusky2/sound/sound/Ptak2.wav", "bird"),
    ("usr/share/games/berusky2/sound/sound/Vitr111.wav", "wind"),
])
def test_clip_kinds_come_from_their_paths(path, kind):
    assert realbank.kind_of(path) == kind


@pytest.mark.parametrize("text, licence", [
    ("Format: x\n\nFiles: *\nCopyright: someone\nLicense: CC-BY-SA-3.0\n\nFiles: debian/*\nLicense: GPL-2+\n",
     "CC-BY-SA-3.0"),
    ("Files: debian/*\nLicense: GPL-2+\n\nFiles: sounds/*\nLicense:\n CC0-1.0 text\n", "GPL-2+"),
    ("Copyright (C) 2003 by Someone\n\n    it under the terms of the GNU General Public License version 2\n"
     "    or at your option any later version.\n", "GPL-2+ (see /usr/share/doc/pkg/copyright)"),
    ("nothing said here\n", "see /usr/share/doc/pkg/copyright"),
])
def test_licence_read_from_the_copyright_file(tmp_path, text, licence):
    doc = tmp_path / "usr/share/doc/pkg"
    doc.mkdir(parents=True)
    (doc / "copyright").write_text(text)
    assert realbank.licence_of(tmp_path, "pkg") == licence


def test_a_file_in_a_held_out_and_a_training_package_stays_held_out(tmp_path, monkeypatch):
    import soundfile
    tone = np.sin(np.arange(realbank.RATE) * 0.3).astype(np.float32)
    for package in ("trainpkg", "heldpkg"):
        (tmp_path / "unpacked" / package / "s").mkdir(parents=True)
        soundfile.write(tmp_path / "unpacked" / package / "s" / "bird.wav", tone, realbank.RATE)
    soundfile.write(tmp_path / "unpacked" / "trainpkg" / "s" / "owl.wav", -tone, realbank.RATE)
    monkeypatch.setattr(realbank, "SOURCES", (realbank.Source("trainpkg", "train", ("s/*.wav",)),
                                              realbank.Source("heldpkg", "heldout", ("s/*.wav",))))
    monkeypatch.setattr(realbank, "_deb", lambda cache, package: package)
    monkeypatch.setattr(realbank, "_unpacked", lambda cache, package, deb: cache / "unpacked" / package)
    monkeypatch.setattr(realbank, "_run", lambda cmd, cwd=None: "1.0\n")
    got = {(r["package"], r["path"], r["role"]) for r in realbank.fetch(tmp_path, log=lambda *a: None)}
    assert got == {("heldpkg", "s/bird.wav", "heldout"), ("trainpkg", "s/owl.wav", "train")}


def _clip(seconds, value, kind="bird"):
    x = np.full(int(seconds * realbank.RATE), value, np.float32)
    return realbank.Clip({"seconds": seconds, "kind": kind, "package": "p"}, x)


def test_bank_loops_backgrounds_and_cuts_long_events():
    bank = realbank.Bank([_clip(10, 0.5, "night"), _clip(2, 0.25), _clip(30, 0.125, "rain")])
    rng = np.random.default_rng(1)
    assert {c.record["kind"] for c in bank.backgrounds} == {"night", "rain"}
    bg = bank.background(rng, 45 * realbank.RATE)
    assert len(bg) == 45 * realbank.RATE and set(np.unique(bg)) <= {0.5, 0.125}
    for _ in range(20):
        ev, kind = bank.event(rng)
        assert 1 <= len(ev) / realbank.RATE <= 10 and (len(ev) <= 6 * realbank.RATE or kind == "night") is True


def test_real_sounds_enter_the_stream_only_with_a_bank():
    kinds_without = {stream.clip_plan(3, i)["kind"] for i in range(300)}
    kinds_with = {stream.clip_plan(3, i, real=True)["kind"] for i in range(300)}
    assert "real" not in kinds_without and "real" in kinds_with
    bank = realbank.Bank([_clip(12, 0.3, "night"), _clip(1.5, 0.4)])
    quiet = np.full(30 * realbank.RATE, 1e-3)
    out, placed = realbank.mix_into(quiet, realbank.RATE, np.random.default_rng(2), bank, real_only=True)
    assert placed and all(0 <= a < b <= 30 for a, b, _ in placed)
    # A clip of real sounds alone: the real background stands 5-25 dB over
    # the generator's quiet floor, and events come on top of it.
    assert len(out) == len(quiet) and 20 * np.log10(np.sqrt(np.mean(out ** 2)) / 1e-3) >= 5
    assert len(np.unique(np.round(out, 9))) >= 2


def test_near_calls_always_get_a_faint_real_background():
    """The stream's near clips: kiwi calls with nothing of the generator's
    under them, and a real background always put in at the level asked."""
    kinds = [stream.clip_plan(3, i, real=True, near=0.1)["kind"] for i in range(300)]
    assert 0.05 < kinds.count("near") / 300 < 0.15
    # Without near clips asked for, the stream is the one it always was.
    assert "near" not in {stream.clip_plan(3, i, real=True)["kind"] for i in range(300)}
    assert "near" not in {stream.clip_plan(3, i, near=0.1)["kind"] for i in range(300)}
    # near_real clips come from the real clips' share, and only when asked.
    assert stream.clip_kinds(True, 0.25) == (("kiwi", 0.25), ("near", 0.25)) + stream.CLIP_KINDS_REAL[1:]
    assert stream.clip_kinds(True, 0.25, 0.1) == (("kiwi", 0.25), ("near", 0.25), ("confusers", 0.22),
                                                  ("real", 0.1), ("near_real", 0.1), ("quiet", 0.08))
    assert "near_real" not in {stream.clip_plan(3, i, real=True, near=0.1)["kind"] for i in range(300)}
    bank = realbank.Bank([_clip(12, 0.3, "night")])
    x = np.sin(np.arange(20 * realbank.RATE) * 0.3)
    quiet = 0
    for seed in range(30):
        out, placed = realbank.mix_into(x, realbank.RATE, np.random.default_rng(seed), bank, background_db=(-30, -20))
        under = out - x
        level = 20 * np.log10(np.sqrt(np.mean(under ** 2)) / np.sqrt(np.mean(x ** 2)))
        assert level >= -30 - 1e-9
        if not placed:  # the background alone
            assert level <= -20 + 1e-9
            quiet += 1
    assert quiet >= 5


def test_voices_are_a_small_share_of_events_and_most_events_keep_off_calls():
    bank = realbank.Bank([_clip(1.0, 0.1, "voice") for _ in range(20)] + [_clip(1.0, 0.2), _clip(9.0, 0.2, "night")])
    rng = np.random.default_rng(4)
    voices = sum(bank.event(rng)[1] == "voice" for _ in range(2000)) / 2000
    assert abs(voices - realbank.VOICE_SHARE) < 0.03
    calls = [(2.0, 10.0), (16.0, 22.0)]
    on = total = 0
    for seed in range(40):
        _, placed = realbank.mix_into(np.full(30 * realbank.RATE, 1e-3), realbank.RATE,
                                      np.random.default_rng(seed), bank, real_only=True, calls=calls)
        on += sum(realbank.overlaps(a, b, calls) for a, b, _ in placed)
        total += len(placed)
    # Placed at random, these events land on a call more than half the time
    # (0.56 here); kept off, under a fifth.
    assert total > 40 and on / total < 0.3


def test_strung_recordings_hold_every_clip_within_a_minute():
    clips = [_clip(s, 0.1 * (k + 1)) for k, s in enumerate([5, 20, 50, 130, 3])]
    recs = real.string_clips(clips, np.random.default_rng(0))
    seconds = [len(x) / realbank.RATE for x in recs]
    assert max(seconds) <= real.RECORDING_S
    # Every clip's samples are there, with a second of floor after each piece.
    pieces = sum(int(np.ceil(c.record["seconds"] / (real.RECORDING_S - real.GAP_S))) for c in clips)
    assert sum(seconds) == pytest.approx(sum(c.record["seconds"] for c in clips) + pieces * real.GAP_S)


@pytest.mark.parametrize("labels, want, right", [
    ([], "Kiwi/Female", False),
    ([(0, 5, "Don't Know")], "Kiwi/Female", False),
    ([(0, 5, "Kiwi/Female"), (9, 12, "Don't Know")], "Kiwi/Female", True),
    ([(0, 5, "Kiwi/Female"), (9, 12, "Kiwi/Duet")], "Kiwi/Female", False),
    ([(0, 20, "Kiwi/Male")], "Kiwi/Male", True),
])
def test_a_real_call_counts_as_labelled_right_only_when_every_kiwi_label_is_the_one_wanted(labels, want, right):
    assert real._only(labels, want) is right


def _peak_hz(x):
    return np.fft.rfftfreq(len(x), 1 / realbank.RATE)[np.argmax(np.abs(np.fft.rfft(x)))]


def test_real_sounds_can_be_pitch_shifted_and_are_not_unless_asked():
    tone = np.sin(2 * np.pi * 1000 * np.arange(realbank.RATE) / realbank.RATE)
    for factor in (0.8, 1.25):
        y = realbank.pitch_shifted(tone, factor)
        assert _peak_hz(y) == pytest.approx(1000 * factor, abs=2)
        assert len(y) == pytest.approx(len(tone) / factor, abs=2)
    looped = np.tile(tone, 10).astype(np.float32)
    bank = realbank.Bank([realbank.Clip({"seconds": 10.0, "kind": "night", "package": "p"}, looped)])
    x = np.zeros(20 * realbank.RATE)
    plain, _ = realbank.mix_into(x, realbank.RATE, np.random.default_rng(5), bank, background_db=(0, 0))
    again, _ = realbank.mix_into(x, realbank.RATE, np.random.default_rng(5), bank, background_db=(0, 0),
                                 event_pitch=None, background_pitch=None)
    np.testing.assert_array_equal(plain, again)
    assert _peak_hz(plain) == pytest.approx(1000, abs=2)
    shifted, _ = realbank.mix_into(x, realbank.RATE, np.random.default_rng(5), bank, background_db=(0, 0),
                                   event_pitch=(1.2, 1.2), background_pitch=(1.2, 1.2))
    assert len(shifted) == len(x) and _peak_hz(shifted) == pytest.approx(1200, abs=4)

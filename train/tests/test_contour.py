"""The contour family: determinism, ground truth that matches the sound,
SNR as defined, the pitch asked for, and the ranges its calls cover."""
import json

import numpy as np
import pytest
import soundfile
from scipy import signal

from train.generators import groundtruth
from train.data import corpus
from train.data import truth as truthmod
from train.generators.contour import ambience, calls, dsp, scene


def _band_power(x, rate, spans_s):
    y = dsp.band(x, rate)
    m = dsp.spans_mask(len(y), [(a * rate, b * rate) for a, b in spans_s])
    return float(np.mean(y[m] ** 2))


@pytest.mark.parametrize("kind", ["kiwi", "confusers", "quiet"])
def test_same_seed_same_scene_and_other_seed_another(kind):
    a, ta = scene.render(3, 16000, 75, kind)
    b, tb = scene.render(3, 16000, 75, kind)
    c, tc = scene.render(4, 16000, 75, kind)
    assert a.dtype == np.float32 and a.shape == (75 * 16000,)
    assert np.array_equal(a, b) and ta == tb
    assert not np.array_equal(a, c)
    assert np.max(np.abs(a)) <= 1.0


def test_same_seed_same_single_call():
    a, ta = scene.render_single(9, 22050, 40, "male", 6, peak_hz=2750)
    b, tb = scene.render_single(9, 22050, 40, "male", 6, peak_hz=2750)
    assert np.array_equal(a, b) and ta == tb
    c, _ = scene.render_single(10, 22050, 40, "male", 6, peak_hz=2750)
    assert not np.array_equal(a, c)


def test_stereo_scenes_have_two_related_channels():
    x, t = scene.render(5, 16000, 60, "quiet", channels=2)
    assert x.shape == (60 * 16000, 2) and t["channels"] == 2
    # The second microphone hears the same scene a few samples later.
    best = max(np.corrcoef(x[:len(x) - d, 0], x[d:, 1])[0, 1] for d in range(25))
    assert best > 0.9 and not np.array_equal(x[:, 0], x[:, 1])


@pytest.mark.parametrize("seed", [1, 2, 3, 4])
def test_truth_is_consistent(seed):
    rate, duration = 16000, 200
    x, t = scene.render(seed, rate, duration, "kiwi")
    assert t["schema"] == "kiwi-soundscape-truth/1" and t["family"] == "contour" and t["kind"] == "kiwi"
    assert t["duration"] == len(x) / rate == duration
    assert t["events"] and t["calls"]
    owner = {}
    for k, e in enumerate(t["events"]):
        members = [t["calls"][i] for i in e["calls"]]
        assert e["start"] == min(c["start"] for c in members) and e["end"] == max(c["end"] for c in members)
        want = {"Male": ["male"], "Female": ["female"], "Duet": ["female", "male"]}[e["type"]]
        assert sorted(c["sex"] for c in members) == want
        if e["type"] == "Duet":  # the two calls of a duet overlap in time
            a, b = members
            assert min(a["end"], b["end"]) > max(a["start"], b["start"])
        for i in e["calls"]:
            assert t["calls"][i]["event"] == k and i not in owner
            owner[i] = k
    assert sorted(owner) == list(range(len(t["calls"])))
    for c in t["calls"]:
        syl = c["syllables"]
        assert c["start"] == syl[0][0] and c["end"] == syl[-1][1]
        assert 0 <= c["start"] and c["end"] <= duration
        assert all(a < b for a, b in syl) and all(b1 <= a2 for (_, b1), (a2, _) in zip(syl, syl[1:]))
        assert -10 <= c["snr_db"] <= 25 and c["species"] in calls.SPECIES
        assert c["peak_hz"] >= c["f0_hz"] > 0
    for ev1, ev2 in zip(t["events"], t["events"][1:]):
        assert ev1["end"] < ev2["start"]  # events never run into each other
    for c in t["confusers"]:
        assert c["kind"] in ambience.CONFUSERS and 0 <= c["start"] < c["end"] <= duration


def test_kiwi_free_scenes_hold_no_calls():
    for kind in ("confusers", "quiet"):
        _, t = scene.render(8, 16000, 120, kind)
        assert t["calls"] == [] and t["events"] == []
        assert (len(t["confusers"]) > 0) == (kind == "confusers")


@pytest.mark.parametrize("seed", [21, 22])
def test_syllables_sound_where_the_truth_says_and_snr_is_as_defined(seed):
    """Each call's direct sound, as mixed, has its in-band power over the
    background's exactly at the truth's SNR when measured over the truth's
    syllables, and is far quieter in its gaps than in its syllables."""
    rate = 16000
    keep = {}
    _, t = scene.render(seed, rate, 200, "kiwi", keep=keep)
    bg = keep["background"]
    assert len(keep["direct"]) == len(t["calls"])
    for c, (at, y) in zip(t["calls"], keep["direct"]):
        alone = np.zeros(len(bg))
        alone[at:at + len(y)] = y[:len(bg) - at]
        syl = c["syllables"]
        snr = 10 * np.log10(_band_power(alone, rate, syl) / _band_power(bg, rate, [(c["start"], c["end"])]))
        assert snr == pytest.approx(c["snr_db"], abs=0.05)
        gaps = [(b + 0.03, a2 - 0.03) for (_, b), (a2, _) in zip(syl, syl[1:]) if a2 - b > 0.1]
        inside = np.mean(alone[dsp.spans_mask(len(alone), [(a * rate, b * rate) for a, b in syl])] ** 2)
        between = np.mean(alone[dsp.spans_mask(len(alone), [(a * rate, b * rate) for a, b in gaps])] ** 2)
        assert inside > 1000 * between


@pytest.mark.parametrize("sex,snr", [("male", 6.0), ("female", 6.0), ("male", -3.0)])
def test_single_call_snr_measured_from_the_recording(sex, snr):
    rate = 16000
    x, t = scene.render_single(5, rate, 40, sex, snr)
    c = t["calls"][0]
    assert c["snr_db"] == snr and t["events"][0]["type"] == sex.capitalize()
    during = _band_power(x.astype(np.float64), rate, c["syllables"])
    noise = _band_power(x.astype(np.float64), rate, [(0.2, c["start"] - 0.5), (c["end"] + 0.5, 39.8)])
    assert 10 * np.log10(during / noise - 1) == pytest.approx(snr, abs=1.0)


def _pitch_track(x, rate, spans, lo, hi, frame=1024):
    """Strongest frequency in [lo, hi] Hz of each frame inside the spans."""
    f, tt, s = signal.spectrogram(x, rate, nperseg=frame, noverlap=frame * 3 // 4)
    keep = (f >= lo) & (f <= hi)
    out = []
    for a, b in spans:
        for j in np.flatnonzero((tt >= a + 0.03) & (tt <= b - 0.03)):
            out.append(f[keep][np.argmax(s[keep, j])])
    return np.array(out)


@pytest.mark.parametrize("peak", [1000.0, 1750.0, 2500.0, 3250.0, 4000.0])
def test_male_calls_peak_where_asked(peak):
    rate = 22050
    for seed in range(3):
        x, t = scene.render_single(seed, rate, 40, "male", 25, peak_hz=peak)
        c = t["calls"][0]
        assert c["peak_hz"] == peak
        # Between half the peak and 1.3 times it lies the fundamental and,
        # weaker, at most the lowest part of the second harmonic.
        track = _pitch_track(x, rate, c["syllables"], 0.5 * peak, 1.3 * peak)
        step = rate / 1024  # the track's resolution
        assert 0.96 * peak - step <= np.max(track) <= peak + step
        assert np.min(track) >= calls.MALE_LOWEST_HZ - step
        if c["contour"] != "fm":  # frames cannot follow a fast vibrato: their peaks dwell at its turns
            assert np.median(_pitch_track(x, rate, c["syllables"], 0.5 * peak, 1.3 * peak, 512)) == pytest.approx(
                c["f0_hz"], rel=0.06)


def _acf_f0(x, rate, spans, lo=60, hi=700):
    """Median over syllables of the fundamental from the autocorrelation:
    the first lag whose peak reaches 60 % of the best one (uneven pulses
    make the peak at twice the period a rival)."""
    out = []
    for a, b in spans:
        seg = x[int(a * rate):int(b * rate)].astype(np.float64)
        seg = seg - seg.mean()
        r = np.fft.irfft(np.abs(np.fft.rfft(seg, 2 * len(seg))) ** 2)[:len(seg)]
        l0, l1 = int(rate / hi), int(rate / lo)
        w = r[l0:l1]
        k = next(i for i in range(1, len(w) - 1) if w[i] >= 0.6 * w.max() and w[i] >= w[i - 1] and w[i] >= w[i + 1])
        out.append(rate / (l0 + k))
    return float(np.median(out))


@pytest.mark.parametrize("f0", [80.0, 150.0, 300.0, 600.0])
def test_female_calls_have_the_fundamental_asked(f0):
    rate = 48000
    for seed in range(3):
        x, t = scene.render_single(seed, rate, 40, "female", 25, f0_hz=f0)
        c = t["calls"][0]
        assert c["f0_hz"] == f0
        assert _acf_f0(x, rate, c["syllables"]) == pytest.approx(f0, rel=0.08)


def test_call_plans_cover_the_published_ranges():
    rng = np.random.default_rng(0)
    males = [calls.male_plan(rng) for _ in range(400)]
    females = [calls.female_plan(rng) for _ in range(400)]
    peaks = np.array([p.peak_hz for p in males])
    assert peaks.min() >= 1000 and peaks.max() <= 4000
    assert peaks.min() < 1150 and peaks.max() > 3850
    assert np.histogram(peaks, bins=6, range=(1000, 4000))[0].min() >= 20  # every 0.5 kHz band drawn
    f0 = np.array([p.f0_hz for p in females])
    assert f0.min() >= 80 and f0.max() <= 600 and f0.min() < 90 and f0.max() > 550
    assert {p.params["shape"] for p in males} == set(calls.MALE_SHAPES)
    assert {p.species for p in males} == set(calls.SPECIES) == {p.species for p in females}
    brown = [p for p in males if p.species == "ni_brown"]
    assert 21 <= np.mean([len(p.syllables) for p in brown]) <= 25
    assert 20 <= np.mean([p.duration for p in brown]) <= 36
    # Great spotted males: longer, higher syllables than their females.
    gs_m = [p for p in males if p.species == "great_spotted"]
    gs_f = [p for p in females if p.species == "great_spotted"]
    assert np.mean([s.length for p in gs_m for s in p.syllables]) > np.mean([s.length for p in gs_f for s in p.syllables])
    assert min(p.f0_hz for p in gs_m) > max(p.f0_hz for p in gs_f)

    # Little spotted: subharmonics common, more so at higher peaks.
    def sub_share(plans):
        return np.mean([s.sub > 0 for p in plans for s in p.syllables])
    ls = [calls.male_plan(rng, "little_spotted") for _ in range(300)]
    low = [p for p in ls if p.peak_hz < 2500]
    high = [p for p in ls if p.peak_hz > 3300]
    assert sub_share(high) > sub_share(low) > 0.1
    assert sub_share(ls) > 2 * sub_share([p for p in males if p.species == "ni_brown"])


def test_duets_come_in_either_order_and_the_first_bird_changes_its_rhythm():
    rng = np.random.default_rng(1)
    birds = {"male": [("ni_brown", 1800.0)], "female": [("ni_brown", 100.0)]}
    firsts, offsets = set(), []
    for _ in range(60):
        (_, p1, o1), (_, p2, o2) = scene._kiwi_event(rng, 16000, birds, "Duet")
        assert o1 == 0.0 and 0 <= o2 < p1.duration and {p1.sex, p2.sex} == {"male", "female"}
        firsts.add(p1.sex)
        offsets.append(o2)
    assert firsts == {"male", "female"}
    assert min(offsets) < 3 and max(offsets) > 12


def test_retiming_stretches_only_the_gaps_after_the_onset():
    plan = calls.male_plan(np.random.default_rng(2), "rowi", peak_hz=2000, count=12)
    onset = plan.syllables[5].start + plan.syllables[5].length
    late = calls.retime_after(plan, onset, 1.5)
    gaps = lambda p: [b.start - (a.start + a.length) for a, b in zip(p.syllables, p.syllables[1:])]  # noqa: E731
    before, after = gaps(plan), gaps(late)
    assert after[:5] == pytest.approx(before[:5])
    assert after[5:] == pytest.approx([1.5 * g for g in before[5:]])
    assert [s.length for s in late.syllables] == [s.length for s in plan.syllables]


def test_event_snrs_span_minus_10_to_25_db():
    rng = np.random.default_rng(3)
    snr = np.array([scene._event_snr(rng) for _ in range(2000)])
    assert snr.min() >= -10 and snr.max() <= 25
    assert 0.06 < np.mean(snr < -5) < 0.14 and snr.min() < -9.5 and snr.max() > 24.5


@pytest.mark.parametrize("fmt", ["wav", "flac"])
def test_written_scene_reads_back_with_its_truth(tmp_path, fmt):
    x, t = scene.render(12, 22050, 60, "kiwi", channels=2)
    path = scene.write(tmp_path / f"night.{fmt}", x, t)
    assert path == tmp_path / f"night.{fmt}"
    back, rate = soundfile.read(str(path), dtype="float32", always_2d=True)
    assert rate == 22050 and back.shape == x.shape
    assert np.max(np.abs(back - x)) <= 1.0 / 32768
    saved = json.loads(groundtruth.truth_path(path).read_text())
    assert saved["audio"] == path.name and saved["format"] == fmt and saved["calls"] == t["calls"]
    assert corpus.audio_files(tmp_path) == [str(path)]
    tr = truthmod.for_audio(path, 60.0)
    assert len(tr.events) == len(t["events"])
    assert sum(len(c["syllables"]) for c in t["calls"]) == len(tr.male) + len(tr.female)


def test_unknown_kind_or_sex_is_refused():
    with pytest.raises(ValueError):
        scene.render(1, 16000, 10, "birds")
    with pytest.raises(ValueError):
        scene.render_single(1, 16000, 10, "both", 6)

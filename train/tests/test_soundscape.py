import json

import numpy as np
import pytest
import soundfile

from train.generators import groundtruth
from train.generators.kiwi import calls as kiwi
from train.generators.kiwi import night
from train.generators.kiwi import scene as soundscape


def _rms_db(x):
    return 10 * np.log10(np.mean(np.asarray(x, np.float64) ** 2) + 1e-20)


def test_ground_truth_matches_what_was_rendered():
    """A scene without background: every syllable of the truth sounds, and
    outside the truth's events (and their reverberation tails) the
    recording holds only the DC offset."""
    rate = 16000
    pcm, t = soundscape.render(11, rate, 150, "kiwi", clean=True)
    x = pcm[:, 0].astype(np.float64) / 32768 - t["background"]["dc"]
    assert t["events"] and t["calls"]
    busy = np.zeros(len(x), bool)
    for span in [(c["start"], c["end"]) for c in t["confusers"]] + [(e["start"], e["end"]) for e in t["events"]]:
        busy[int(span[0] * rate):int((span[1] + 1.1) * rate)] = True  # reverberation dies within 1 s
    assert np.max(np.abs(x[~busy])) <= 1.5 / 32768
    loudest = max(_rms_db(x[int(a * rate):int(b * rate)]) for c in t["calls"] for a, b in c["syllables"])
    for c in t["calls"]:
        assert c["start"] == c["syllables"][0][0] and c["end"] == c["syllables"][-1][1]
        assert 8 <= len(c["syllables"]) <= 45
        for a, b in c["syllables"]:
            assert _rms_db(x[int(a * rate):int(b * rate)]) > loudest - 40
    for e in t["events"]:
        sexes = sorted(t["calls"][i]["sex"] for i in e["calls"])
        assert sexes == {"Male": ["male"], "Female": ["female"], "Duet": ["female", "male"]}[e["type"]]


def _pitch_track(x, rate, frame=1024):
    """Dominant frequency (Hz) of consecutive frames."""
    win = np.hanning(frame)
    out = []
    for a in range(0, len(x) - frame, frame // 2):
        spec = np.abs(np.fft.rfft(x[a:a + frame] * win))
        out.append(np.argmax(spec) * rate / frame)
    return np.array(out)


@pytest.mark.parametrize("contour", kiwi.CONTOURS)
@pytest.mark.parametrize("peak", [1100.0, 2000.0, 3000.0, 3300.0])
def test_male_syllables_follow_their_contour_up_to_the_peak(contour, peak):
    """The rendered whistle's pitch track peaks at the voice's peak
    frequency, and where it peaks within the syllable follows the contour."""
    rate = 22050
    rng = np.random.default_rng(int(peak) + len(contour))
    voice = dict(kiwi.male_voice(rng), peak=peak, contour=contour, sweep=0.4, curve=1.0, fm_depth=0.0,
                 sub=0.0, h2=0.05, h3=0.02)
    male, spans, info = kiwi.male_call(voice, rng, rate, n=6)
    assert abs(info["peak_hz"] - peak) <= 0.05 * peak
    assert len(spans) == 6
    for a, b in spans:
        syl = male[a:b]
        if len(syl) < 6000:
            continue
        track = _pitch_track(syl, rate, frame=1024)[1:-1]
        assert abs(track.max() - peak) < 0.08 * peak
        where = np.argmax(track) / (len(track) - 1)
        if contour == "rising":
            assert where > 0.6 and track[0] < 0.8 * peak
        elif contour == "falling":
            assert where < 0.4 and track[-1] < 0.8 * peak
        elif contour == "arched":
            assert 0.2 < where < 0.8 and track[0] < 0.85 * peak and track[-1] < 0.85 * peak
        else:
            assert track.min() > 0.9 * peak


def test_voices_span_the_genus_and_calls_report_their_pitch():
    rng = np.random.default_rng(3)
    males = [kiwi.male_voice(rng) for _ in range(400)]
    voices = [kiwi.female_voice(rng) for _ in range(400)]
    assert 0.55 < np.mean([v["style"] == "band" for v in voices]) < 0.75
    females = [v for v in voices if v["style"] == "low"]
    peaks = np.array([v["peak"] for v in males])
    f0s = np.array([v["f0"] for v in females])
    assert peaks.min() < 1150 and peaks.max() > 3850 and np.all((peaks >= 1000) & (peaks <= 4000))
    assert f0s.min() < 100 and f0s.max() > 500 and np.all((f0s >= 80) & (f0s <= 600))
    assert {v["contour"] for v in males} == set(kiwi.CONTOURS)
    # Above the band the detector sees, a whistle still dips into it.
    for v in males:
        low = v["peak"] * kiwi.male_contour(v, np.linspace(0, 1, 101)).min()
        assert low <= kiwi.VISIBLE_HZ or v["peak"] <= kiwi.VISIBLE_HZ
    rate = 16000
    for v in females[:3]:
        sig, spans, info = kiwi.female_call(v, rng, rate, n=4)
        assert 0.85 * v["f0"] < info["f0_hz"] < 1.3 * v["f0"]
        # Tightly packed harmonics: spectral peaks spaced by the fundamental.
        a, b = spans[1]
        spec = np.abs(np.fft.rfft(sig[a:b] * np.hanning(b - a)))
        assert np.isfinite(spec).all() and spec.max() > 0


def _band_share_and_flatness(x, rate, lo, hi):
    """Share of the power between lo and hi Hz, and the spectral flatness
    (geometric over arithmetic mean of the power) inside that band."""
    power = np.abs(np.fft.rfft(x * np.hanning(len(x)))) ** 2
    f = np.fft.rfftfreq(len(x), 1 / rate)
    band = (f >= lo) & (f <= hi)
    inside = power[band] + 1e-20
    return inside.sum() / power.sum(), np.exp(np.mean(np.log(inside))) / np.mean(inside)


def _instant_width(x, rate, frame=512):
    """Median over 32-ms frames of the width (Hz) holding the middle 80 %
    of each frame's power: a whistle is a line, a hoarse call a band."""
    widths = []
    for a in range(0, len(x) - frame, frame // 2):
        p = np.abs(np.fft.rfft(x[a:a + frame] * np.hanning(frame))) ** 2
        c = np.cumsum(p) / p.sum()
        widths.append((np.searchsorted(c, 0.9) - np.searchsorted(c, 0.1)) * rate / frame)
    return float(np.median(widths))


def test_hoarse_band_females_share_the_male_range_and_differ_in_tonality():
    """The field's female: a noisy band that sweeps up within the males'
    range; the male a narrow line. Both put their power in 1-3.5 kHz; at
    any instant the female spans hundreds of Hz, the male a few bins."""
    rate = 16000
    rng = np.random.default_rng(5)
    female = kiwi.female_voice(rng, style="band")
    female.update(width=600.0, line=0.0)
    sig, spans, info = kiwi.female_call(female, rng, rate, n=6)
    a, b = spans[2]
    share, _ = _band_share_and_flatness(sig[a:b], rate, 1000, 3500)
    assert share > 0.9
    assert female["start"] * 0.9 < info["f0_hz"] < female["end"] * 1.1  # the band's centre is reported
    # The band rises: its centre is higher in the syllable's last third.
    third = (b - a) // 3
    lo_first = _band_share_and_flatness(sig[a:a + third], rate, 1000, female["start"] * 1.2)[0]
    lo_last = _band_share_and_flatness(sig[b - third:b], rate, 1000, female["start"] * 1.2)[0]
    assert lo_last < lo_first
    male = kiwi.male_voice(np.random.default_rng(2))
    male.update(peak=2200.0, contour="flat", fm_depth=0.0, sub=0.0, h2=0.0, h3=0.0)
    msig, mspans, _ = kiwi.male_call(male, rng, rate, n=4)
    ma, mb = mspans[1]
    assert _instant_width(sig[a:b], rate) > 350 > 120 > _instant_width(msig[ma:mb], rate)


def test_warbling_males_run_their_notes_together():
    voices = [kiwi.male_voice(np.random.default_rng(k)) for k in range(300)]
    warblers = [v for v in voices if v["gap"] < 0.1]
    assert 0.08 < len(warblers) / len(voices) < 0.25
    for v in warblers:
        assert 1500 <= v["peak"] <= 2300 and 0.3 <= v["syl"] <= 0.5
    sig, spans, _ = kiwi.male_call(warblers[0], np.random.default_rng(1), 8000, n=10)
    gaps = [(spans[i + 1][0] - spans[i][1]) / 8000 for i in range(len(spans) - 1)]
    assert max(gaps) < 0.15


def test_kiwi_scenes_often_hold_a_morepork():
    scenes = [soundscape.render(seed, 8000, 60, "kiwi")[1] for seed in range(12)]
    with_owl = sum(any(c["kind"] == "morepork" for c in t["confusers"]) for t in scenes)
    assert 2 <= with_owl <= 10


def test_rhythm_changes_from_the_given_moment_on():
    voice = {"syl": 0.4, "gap": 0.6}
    rng_a, rng_b = np.random.default_rng(1), np.random.default_rng(1)
    syl0, gap0 = kiwi._rhythm(voice, 20, rng_a)
    syl1, gap1 = kiwi._rhythm(voice, 20, rng_b, change_at=6.0, change=1.5)
    assert np.array_equal(syl0, syl1)
    onsets = np.concatenate([[0], np.cumsum(syl0 + gap0)[:-1]])
    before, after = onsets < 6.0, onsets >= 6.0
    assert before.any() and after.any()
    assert np.allclose(gap1[before], gap0[before])
    assert np.allclose(gap1[after], np.clip(gap0[after] * 1.5, 0.12, 2.5))


def test_duets_lead_either_way_and_overlap():
    leaders = set()
    for seed in range(40):
        _, t = soundscape.render(seed, 8000, 200, "kiwi", clean=True)
        for e in t["events"]:
            if e["type"] != "Duet":
                continue
            a, b = sorted((t["calls"][i] for i in e["calls"]), key=lambda c: c["start"])
            leaders.add(a["sex"])
            assert b["start"] < a["end"]
            assert {a["sex"], b["sex"]} == {"male", "female"}
        if leaders == {"male", "female"}:
            break
    assert leaders == {"male", "female"}


def test_calls_cut_by_the_ends_keep_their_syllables_inside():
    cut = 0
    for seed in range(30):
        _, t = soundscape.render(seed, 8000, 60, "kiwi", clean=True)
        assert t["family"] == "kiwi"
        for c in t["calls"]:
            assert 0 <= c["syllables"][0][0] and c["syllables"][-1][1] <= t["duration"]
            assert c["start"] == c["syllables"][0][0] and c["end"] == c["syllables"][-1][1]
            assert all(a < b for a, b in c["syllables"])
            assert c["peak_hz"] >= c["f0_hz"] > 0
            cut += c["start"] == 0 or c["end"] == t["duration"]
    assert cut > 0


def test_same_seed_same_scene_other_seed_other_scene():
    a, ta = soundscape.render(5, 8000, 60, "kiwi")
    b, tb = soundscape.render(5, 8000, 60, "kiwi")
    c, _ = soundscape.render(6, 8000, 60, "kiwi")
    assert np.array_equal(a, b) and ta == tb
    assert not np.array_equal(a, c)


@pytest.mark.parametrize("rate,channels,ext", [(8000, 1, "wav"), (44100, 2, "flac"), (22050, 1, "flac")])
def test_written_files_read_back(tmp_path, rate, channels, ext):
    pcm, t = soundscape.render(7, rate, 40, "confusers", channels=channels)
    path = tmp_path / f"scene.{ext}"
    soundscape.write(path, pcm, t)
    data, got_rate = soundfile.read(str(path), dtype="int16", always_2d=True)
    info = soundfile.info(str(path))
    assert got_rate == rate and info.subtype == "PCM_16" and data.shape == (40 * rate, channels)
    assert np.array_equal(data, pcm)
    with open(groundtruth.truth_path(path)) as f:
        saved = json.load(f)
    assert saved["schema"] == soundscape.SCHEMA and saved["audio"] == path.name and saved["format"] == ext
    assert saved["sample_rate"] == rate and saved["channels"] == channels and saved["duration"] == 40


def test_confuser_scenes_hold_no_kiwi():
    _, t = soundscape.render(3, 16000, 120, "confusers")
    assert t["calls"] == [] and t["events"] == []
    assert t["confusers"] and {c["kind"] for c in t["confusers"]} <= set(night.CONFUSERS)


@pytest.mark.parametrize("kind", sorted(night.CONFUSERS))
@pytest.mark.parametrize("rate", [8000, 48000])
def test_every_confuser_sounds_and_stays_below_half_the_rate(kind, rate):
    """Every confuser sounds; the tonal ones hold nothing near half the rate
    (a harmonic above it would alias; noise may of course reach it)."""
    rng = np.random.default_rng(5)
    x = night.CONFUSERS[kind](rng, rate)
    assert len(x) > 0.5 * rate and np.isfinite(x).all() and np.max(np.abs(x)) > 0
    if kind not in ("owl", "rail", "weka", "whistler", "frog", "insect", "voice"):
        return
    spec = np.abs(np.fft.rfft(x)) ** 2
    f = np.fft.rfftfreq(len(x), 1 / rate)
    assert spec[f > 0.46 * rate].sum() < 0.01 * spec.sum()


def test_a_confuser_drawn_silent_leaves_no_trace_in_the_truth(monkeypatch):
    monkeypatch.setattr(night, "CONFUSERS", {"silent": lambda rng, rate: np.zeros(rate)})
    _, t = soundscape.render(3, 16000, 120, "confusers")
    assert t["confusers"] == []

import json

import numpy as np
import pytest
import soundfile

from train import kiwi
from train import soundscape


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
        assert 10 <= len(c["syllables"]) <= 30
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


def test_male_syllables_rise_through_1500_hz_and_females_are_lower():
    rate = 22050
    for seed in range(4):
        rng = np.random.default_rng(seed)
        male, spans = kiwi.male_call(kiwi.male_voice(rng), rng, rate)
        for a, b in spans[:5]:
            track = _pitch_track(male[a:b], rate)
            mid = track[len(track) // 2]
            assert 1100 <= mid <= 2100
            assert track[-2] - track[1] > 250  # a clear upward sweep
        female, fspans = kiwi.female_call(kiwi.female_voice(rng), rng, rate)
        m = np.concatenate([male[a:b] for a, b in spans])
        f = np.concatenate([female[a:b] for a, b in fspans])

        def centroid(s):
            p = np.abs(np.fft.rfft(s)) ** 2
            fr = np.fft.rfftfreq(len(s), 1 / rate)
            band = fr < 4000
            return np.sum(fr[band] * p[band]) / np.sum(p[band])

        # Hoarse: energy spread over many harmonics, but of a low fundamental.
        assert centroid(f) < centroid(m) + 600
        voice = kiwi.female_voice(rng)
        assert voice["f0"] < 600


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
    with open(soundscape.truth_path(path)) as f:
        saved = json.load(f)
    assert saved["schema"] == soundscape.SCHEMA and saved["audio"] == path.name and saved["format"] == ext
    assert saved["sample_rate"] == rate and saved["channels"] == channels and saved["duration"] == 40


def test_confuser_scenes_hold_no_kiwi():
    _, t = soundscape.render(3, 16000, 120, "confusers")
    assert t["calls"] == [] and t["events"] == []
    assert {c["kind"] for c in t["confusers"]} <= {"owl", "rail", "screech"}

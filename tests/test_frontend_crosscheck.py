"""The signal front end against independent implementations: the resampler
against SciPy's resample_poly, the spectrogram against NumPy's FFT (through
train/replica/features.py, the front end the training and evaluation code use), and
the whole front end of a generated recording against the training code's."""
import json
import subprocess

import numpy as np
import pytest
import scipy.signal

from train.data import corpus
from train.replica import features as numpy_features
from train.generators.kiwi import scene as soundscape

RATES = [8000, 11025, 16000, 22050, 24000, 32000, 44100, 48000, 96000]

# vorn rounds the taps and every product and sum to float32; SciPy works in
# float64. Each output is a dot product of at most 241 taps whose absolute
# values sum to about 1, so the difference stays within a few float32 unit
# roundoffs of the signal's peak. The bound held: 2^-20 (16 roundoffs) of
# the peak; the largest seen is about 2.3e-7 of it.
RESAMPLE_BOUND = 2.0**-20


def run_probe(probe, args, samples):
    r = subprocess.run([probe, *args], input=np.asarray(samples, "<f4").tobytes(),
                       capture_output=True)
    return r


def signals(rate, n, rng):
    t = np.arange(n) / rate
    seconds = max(n / rate, 1e-9)
    # Chirp sweeping from 50 Hz to the input's Nyquist frequency.
    sweep = 2 * np.pi * (50 * t + (rate / 2 - 50) / (2 * seconds) * t * t)
    return {
        "noise": rng.uniform(-1, 1, n),
        "chirp": 0.8 * np.sin(sweep),
        "constant": np.full(n, 0.7),
    }


@pytest.mark.parametrize("rate", RATES)
def test_resample_matches_scipy(probe, rate):
    rng = np.random.default_rng(rate)
    g = np.gcd(8000, rate)
    up, down = 8000 // g, rate // g
    for n in [0, 1, 2, 3, 7, 100, 441, 1000, rate // 3, 3 * rate + 17]:
        for name, x in signals(rate, n, rng).items():
            x = x.astype(np.float32)
            r = run_probe(probe, ["resample", str(rate)], x)
            assert r.returncode == 0, r.stderr
            got = np.frombuffer(r.stdout, "<f4")
            want = scipy.signal.resample_poly(x.astype(np.float64), up, down)
            assert got.shape == want.shape, (rate, n, name)
            if n == 0:
                continue
            peak = float(np.abs(x).max())
            diff = float(np.abs(got.astype(np.float64) - want).max())
            assert diff <= RESAMPLE_BOUND * peak, (rate, n, name, diff / peak)
            if rate == 8000:
                assert np.array_equal(got, x)


def test_resample_refuses_an_unsupported_rate(probe):
    r = run_probe(probe, ["resample", "12000"], np.ones(10))
    assert r.returncode == 1
    assert r.stdout == b""
    assert r.stderr == (b"resample: unsupported sample rate 12000 Hz (supported: "
                        b"[8000 11025 16000 22050 24000 32000 44100 48000 96000])\n")


EMBEDDED = {"sample_rate": 8000, "nfft": 256, "hop": 125, "fmin": 150, "fmax": 3625,
            "mel": 0, "compress": "log", "log_floor": 1e-06}
SPECS = {
    "embedded": EMBEDDED,
    "linear-no-floor": dict(EMBEDDED, fmin=0, fmax=4000, log_floor=0),
    "mel": dict(EMBEDDED, nfft=512, hop=160, fmin=100, fmax=3800, mel=48),
    "pcen": dict(EMBEDDED, nfft=256, hop=200, mel=32, compress="pcen", log_floor=0,
                 pcen_s=0.025, pcen_alpha=0.98, pcen_delta=2.0, pcen_r=0.5, pcen_eps=1e-6),
}


def features(probe, spec, x):
    r = run_probe(probe, ["features", json.dumps(spec)], x)
    assert r.returncode == 0, r.stderr
    frames, bins = (int(kv.split("=")[1]) for kv in r.stderr.decode().split())
    return np.frombuffer(r.stdout, "<f4").reshape(frames, bins)


def test_probe_features_reports_its_shape(probe):
    r = run_probe(probe, ["features", json.dumps(EMBEDDED)], np.zeros(1000))
    assert r.returncode == 0
    assert r.stderr == b"frames=6 bins=112\n"
    assert len(r.stdout) == 6 * 112 * 4


@pytest.mark.parametrize("name", sorted(SPECS))
def test_features_match_numpy(probe, name):
    spec = SPECS[name]
    rng = np.random.default_rng(len(name))
    t = np.arange(3 * 8000) / 8000
    inputs = {
        "noise": rng.uniform(-1, 1, t.size),
        "chirp": 0.5 * np.sin(2 * np.pi * (100 * t + 600 * t * t)),
        "quiet noise": 1e-3 * rng.standard_normal(t.size),
        "short": rng.uniform(-1, 1, 100),
    }
    for label, x in inputs.items():
        x = x.astype(np.float32)
        got = features(probe, spec, x)
        want = numpy_features.compute(x, spec)
        assert got.shape == want.shape, (name, label)
        # Both round once to float32 from float64 values that differ only by
        # the two FFTs' rounding (about 1e-12 relative): mostly the same
        # float32, else a neighbour (a float32 step is 1.2e-7 relative).
        np.testing.assert_allclose(got, want, rtol=1e-6, atol=1e-6, err_msg=f"{name} {label}")


def test_features_embedded_shape_and_floor(probe):
    x = np.zeros(40131, np.float32)
    got = features(probe, EMBEDDED, x)
    assert got.shape == (320, 112)
    assert np.all(got == np.float32(np.log(1e-6)))


@pytest.mark.parametrize("spec, message", [
    (dict(EMBEDDED, nfft=384), b"features: NFFT 384 is not a power of two\n"),
    (dict(EMBEDDED, hop=128), b"features: Hop 128 must divide 20000\n"),
    (dict(EMBEDDED, compress="Log"), b'features: unknown compress "Log"\n'),
    (dict(EMBEDDED, fmin=150, fmax=150), b"features: bad band 150-150\n"),
    (dict(EMBEDDED, fmin=100, fmax=110), b"features: band 100-110 holds no FFT bin\n"),
])
def test_probe_features_refuses_an_invalid_spec(probe, spec, message):
    r = run_probe(probe, ["features", json.dumps(spec)], np.zeros(1000))
    assert r.returncode == 1
    assert r.stdout == b""
    assert r.stderr == message


# The training front end on a generated soundscape at 44.1 kHz, against
# vorn's resampler and spectrogram, and against vorn's own grid and padding
# through the window probabilities of its whole chain (vorn-probe scan).
#
# The bound. The 8 kHz samples differ by at most RESAMPLE_BOUND of the peak
# (float32 taps and sums in vorn, float64 in SciPy). A frame's spectrum is a
# sum of Hann-weighted samples whose weights add up to nfft / 2, so each
# FFT value, and by the triangle inequality each magnitude sqrt(power),
# moves by at most nfft / 2 times the largest sample difference; the log
# floor (a maximum) does not enlarge that. Storing ln(power) as float32 adds
# under 1e-6 relative in magnitude. So |sqrt(E_vorn) - sqrt(E_numpy)| <=
# 128 * max|sample difference| + 1e-6 * sqrt(E). The largest seen is about
# half of it. In the log domain the differences reach about 2.3e-4, in bands
# that are quiet next to the loudest sound; 1e-3 is checked as well.
def test_training_front_end_matches_vorn_on_a_soundscape(probe, tmp_path):
    pcm, truth = soundscape.render(4_100_001, 44100, 75.0, "kiwi")
    audio = tmp_path / "scene.wav"
    soundscape.write(audio, pcm, truth)
    mono, rate, _ = corpus.read_mono(audio)
    assert rate == 44100
    matrix, starts = numpy_features.file_features(mono, rate)

    r = run_probe(probe, ["resample", "44100"], mono)
    assert r.returncode == 0, r.stderr
    at8k = np.frombuffer(r.stdout, "<f4")
    ours = numpy_features.to8k(mono, rate)
    assert at8k.shape == ours.shape
    sample_diff = float(np.abs(at8k.astype(np.float64) - ours).max())
    assert sample_diff <= RESAMPLE_BOUND * float(np.abs(mono).max())
    # vorn's padding: zeros until the last window's last frame is whole.
    last = 20000 * (len(starts) - 1)
    padded = np.zeros(max(at8k.size, last + 319 * 125 + 256), np.float32)
    padded[:at8k.size] = at8k
    got = features(probe, numpy_features.EMBEDDED_SPEC, padded)
    assert got.shape == matrix.shape == (len(starts) * 160 + 160, 112)
    mag_got = np.exp(0.5 * got.astype(np.float64))
    mag_want = np.exp(0.5 * matrix.astype(np.float64))
    assert np.all(np.abs(mag_got - mag_want) <= 128 * sample_diff + 1e-6 * np.maximum(mag_got, mag_want))
    assert np.abs(got - matrix).max() <= 1e-3

    # The grid and padding of vorn's own chain: the same window starts, and
    # the embedded model's window probabilities on the training matrix equal
    # to those vorn computes from the file.
    scan = json.loads(subprocess.run([probe, "scan", str(audio)], capture_output=True,
                                     check=True).stdout)
    assert scan["starts"] == starts.tolist()
    r = subprocess.run([probe, "windows", "-", str(len(starts))], input=matrix.tobytes(),
                       capture_output=True, check=True)
    probs = np.frombuffer(r.stdout, "<f4")[:3 * len(starts)].reshape(-1, 3)
    np.testing.assert_allclose(probs, np.array(scan["probs"], np.float32), atol=1e-5)

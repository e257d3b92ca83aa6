"""Short warbles repeated over real nights, as little spotted kiwi are
tested in the field: a clip of 6-14 notes run together (the generator's
warble voice, gaps under 0.1 s), played three times 1 s apart, 5 s into a
one-minute night or insect recording at three levels.

The beds come from the training packages of the real-sound bank, since
the held-out packages hold almost no night: the network has heard these
beds, never these calls over them. No real kiwi sound is used.
"""
import numpy as np

from train.data import realbank
from train.evaluation import real
from train.generators.kiwi import calls

SNR_DB = (0, 10, 20)   # the calls' power in the detector's band over the bed's
CLIPS_PER_LEVEL = 20
NOTES = (6, 14)
TIMES = 3
GAP_S = 1.0
AT_S = 5.0
RECORDING_S = 60.0
BED_KINDS = ("night", "insect")


def _warble(rng):
    """One warble clip at 8 kHz: a male voice whose notes run together."""
    for _ in range(500):
        voice = calls.male_voice(rng)
        if voice["gap"] < 0.1:
            break
    sig, _, _ = calls.male_call(voice, rng, real.RATE, n=int(rng.integers(NOTES[0], NOTES[1] + 1)))
    return sig


def repeated_warbles(vorn, cache, folder):
    """By level: clips, found (a Kiwi segment over them), right (every such
    segment Kiwi/Male) and Don't Know only (segments over them, none Kiwi)."""
    folder = real.empty_folder(folder)
    beds = realbank.Bank([c for c in realbank.load(cache, "train") if c.record["kind"] in BED_KINDS])
    rate, n = real.RATE, int(RECORDING_S * real.RATE)
    expected = {}
    for snr in SNR_DB:
        for k in range(CLIPS_PER_LEVEL):
            rng = np.random.default_rng([k, snr, 77])
            sig = _warble(rng)
            gap = np.zeros(int(GAP_S * rate))
            rep = np.concatenate([sig] + [np.concatenate([gap, sig]) for _ in range(TIMES - 1)])
            # Each clip stands at the level asked for, the gaps not counted.
            x = real.mix_at(beds.background(rng, n), rep, snr, int(AT_S * rate), power_of=sig)
            name = f"warbles-{snr}dB-{k}"
            real.write_wav(folder / f"{name}.wav", real.set_level(x, real.LEVEL_DBFS))
            expected[name] = (snr, AT_S, AT_S + len(rep) / rate)
    real.run_vorn(vorn, folder)
    cells = {}
    for name, (snr, a, b) in expected.items():
        labels = [lab for s, e, lab in real.labels_of(folder / f"{name}.wav") if s < b and a < e]
        kiwi = [lab for lab in labels if lab.startswith("Kiwi")]
        c = cells.setdefault(f"{snr}", {"clips": 0, "found": 0, "right": 0, "dont_know": 0})
        c["clips"] += 1
        c["found"] += bool(kiwi)
        c["right"] += bool(kiwi) and all(lab == "Kiwi/Male" for lab in kiwi)
        c["dont_know"] += bool(labels) and not kiwi
    return cells


def markdown(cells):
    lines = ["| level in the band | found | labelled Kiwi/Male | only Don't Know |", "|---|---|---|---|"]
    for snr, c in cells.items():
        lines.append(f"| {snr} dB | {c['found']}/{c['clips']} | {c['right']}/{c['clips']} | {c['dont_know']}/{c['clips']} |")
    return "\n".join(lines)

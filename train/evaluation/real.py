"""The real figures of `make eval`, measured through vorn itself.

1. False Kiwi calls on real non-kiwi audio: the held-out packages of the
   real-sound bank (never used in training, head fitting or threshold
   choice). The clips of each package and kind are strung together, a
   second of quiet floor between them, into recordings of at most a
   minute at 8 kHz; every Kiwi segment vorn writes on them is a false call.
2. The real kiwi recordings of the validation folder (`shared/real`), when
   it is there: the male field recording and the wind recording as they
   are, and the female syllables strung back into calls, 0.5-1.0 s apart,
   over quiet pink noise at two levels (ten variants), and the male
   recording again with a held-out owl looped over or after its calls.
   Nothing of it is ever used for training.
3. Generated calls of each style (male whistles, warbling males, hoarse
   band females, low females, duets) over held-out real backgrounds at
   0, 6 and 12 dB: found, and found with the right label.
"""
import pathlib
import shutil
import subprocess

import numpy as np
import soundfile

from train.generators.kiwi import calls
from train.data import annotations
from train.data import realbank
from train.generators.kiwi.synth import band_power

RATE = realbank.RATE
RECORDING_S = 60.0
GAP_S = 1.0
LEVEL_DBFS = -30.0       # RMS level of each strung recording
FLOOR_DBFS = -70.0       # the quiet floor between clips
FEMALE_GAPS = (0.5, 0.6, 0.7, 0.85, 1.0)
FEMALE_NOISE_DB = (-24.0, -12.0)  # pink noise RMS against the syllables' RMS
FEMALE_LEAD_S = 3.0
# The same calls at other levels: a network can learn to pass over loud,
# clean calls while it still finds them quiet or in noise. The strung
# female calls with the quieter noise at gaps 0.5 and 1.0 s are played
# softer by these dB, the male field recording (a quiet one) louder.
FEMALE_LEVEL_GAPS = (0.5, 1.0)
FEMALE_LEVEL_DB = (-10.0, -20.0)
MALE_LEVEL_DB = (12.0, 22.0)
# A held-out owl beside the male field recording's calls (0-21 s): laid over
# them from the start or from 10 s, or after them from 22 s, at these levels
# against the calls in the detector's band. The calls should stay one
# Kiwi/Male segment that ends by OWL_MALE_END_S, neither a Duet nor
# stretched over the hoots that follow.
OWL_FROM_S = (0.0, 10.0, 22.0)
OWL_DB = (-6.0, 0.0, 6.0)
OWL_MALE_END_S = 25.0
MALE_CALLS_S = 21.0      # the male field recording's calls lie in 0-21 s


def pink(n, rng):
    """Pink noise of unit RMS."""
    spec = np.fft.rfft(rng.standard_normal(n))
    f = np.arange(spec.size)
    spec[1:] /= np.sqrt(f[1:])
    spec[0] = 0
    x = np.fft.irfft(spec, n)
    return x / (np.sqrt(np.mean(x * x)) + 1e-12)


def empty_folder(folder):
    """folder as a Path, emptied of an earlier run's recordings and files."""
    folder = pathlib.Path(folder)
    if folder.exists():
        shutil.rmtree(folder)
    folder.mkdir(parents=True)
    return folder


def write_wav(path, x):
    soundfile.write(str(path), np.clip(x, -1, 1), RATE, subtype="PCM_16")


def set_level(x, dbfs):
    rms = np.sqrt(np.mean(x * x)) + 1e-12
    y = x * 10 ** (dbfs / 20) / rms
    peak = np.max(np.abs(y)) + 1e-12
    return y * min(1.0, 0.9 / peak)


def string_clips(clips, rng):
    """Recordings (arrays) of at most RECORDING_S made of the clips in turn."""
    most = int(RECORDING_S * RATE)
    gap = int(GAP_S * RATE)
    pieces = []
    for c in clips:
        x = c.samples.astype(np.float64)
        x = x / (np.sqrt(np.mean(x * x)) + 1e-12)
        pieces += [x[a:a + most - gap] for a in range(0, x.size, most - gap)]
    out, current = [], []
    for p in pieces:
        if current and sum(len(q) + gap for q in current) + len(p) > most:
            out.append(current)
            current = []
        current.append(p)
    if current:
        out.append(current)
    recordings = []
    for group in out:
        parts = []
        for p in group:
            parts += [p, np.zeros(gap)]
        x = set_level(np.concatenate(parts), LEVEL_DBFS)
        recordings.append(x + 10 ** (FLOOR_DBFS / 20) * pink(x.size, rng))
    return recordings


def heldout_set(cache, folder):
    """Write the held-out real recordings into folder; [(path, package,
    kind, seconds)]."""
    folder = pathlib.Path(folder)
    rng = np.random.default_rng(11)
    clips = realbank.load(cache, "heldout")
    groups = {}
    for c in clips:
        groups.setdefault((c.record["package"], c.record["kind"]), []).append(c)
    listed = []
    for (package, kind), members in sorted(groups.items()):
        for k, x in enumerate(string_clips(members, rng)):
            path = folder / package / f"{kind}-{k:02d}.wav"
            path.parent.mkdir(parents=True, exist_ok=True)
            write_wav(path, x)
            listed.append((path, package, kind, x.size / RATE))
    return listed


def run_vorn(vorn, folder):
    got = subprocess.run([str(vorn), str(folder)], capture_output=True, text=True)
    if got.returncode != 0:
        raise RuntimeError(f"vorn failed ({got.returncode}): {got.stderr[-2000:]}")
    return got.stdout


def labels_of(path):
    """The labels vorn wrote for one recording: [(start, end, "Kiwi/Male" ...
    or "Don't Know")]."""
    out = []
    for start, end, lab in annotations.first_labels(path):
        name = f"Kiwi/{lab.get('calltype', '')}" if lab.get("species") == "Kiwi" else "Don't Know"
        out.append((round(start, 2), round(end, 2), name))
    return out


def false_calls(vorn, cache, folder):
    """False Kiwi calls per hour on the held-out real packages, in all, by
    package and by clip kind."""
    folder = empty_folder(folder)
    listed = heldout_set(cache, folder)
    run_vorn(vorn, folder)
    rows = {}
    total = {"seconds": 0.0, "kiwi": 0, "labels": {}}
    for path, package, kind, seconds in listed:
        labels = [lab for _, _, lab in labels_of(path) if lab.startswith("Kiwi")]
        for key in (("package", package), ("kind", kind)):
            r = rows.setdefault(key, {"seconds": 0.0, "kiwi": 0, "labels": {}})
            r["seconds"] += seconds
            r["kiwi"] += len(labels)
            for lab in labels:
                r["labels"][lab] = r["labels"].get(lab, 0) + 1
        total["seconds"] += seconds
        total["kiwi"] += len(labels)
        for lab in labels:
            total["labels"][lab] = total["labels"].get(lab, 0) + 1
    for r in list(rows.values()) + [total]:
        r["per_hour"] = r["kiwi"] / (r["seconds"] / 3600) if r["seconds"] else 0.0
    return {"total": total,
            "by_package": {k[1]: v for k, v in sorted(rows.items()) if k[0] == "package"},
            "by_kind": {k[1]: v for k, v in sorted(rows.items()) if k[0] == "kind"},
            "packages": sorted({p for _, p, _, _ in listed})}


def _decode8k(path):
    data, rate = soundfile.read(str(path), dtype="float64", always_2d=True)
    return realbank.to8k_mono(data, rate).astype(np.float64)


def female_variants(shared):
    """(name, samples) of the female syllables strung into calls: every gap
    at both noise levels."""
    folder = pathlib.Path(shared) / "kiwi-female-ni-brown-syllables"
    songs = sorted(folder.glob("song*.ogg"), key=lambda p: int(p.stem[4:]))
    syllables = [_decode8k(p) for p in songs]
    on = np.concatenate(syllables)
    syl_rms = np.sqrt(np.mean(on * on))
    out = []
    for gap in FEMALE_GAPS:
        for noise_db in FEMALE_NOISE_DB:
            rng = np.random.default_rng([int(gap * 100), int(-noise_db)])
            parts = [np.zeros(int(FEMALE_LEAD_S * RATE))]
            for s in syllables:
                parts += [s, np.zeros(int(gap * RATE))]
            parts.append(np.zeros(int(FEMALE_LEAD_S * RATE)))
            x = np.concatenate(parts)
            x = x + syl_rms * 10 ** (noise_db / 20) * pink(x.size, rng)
            out.append((f"female-gap{gap:.2f}-noise{int(noise_db)}dB", set_level(x, LEVEL_DBFS + 6)))
    return out


def kakapo_recording(shared):
    """The kakapo booms and "ching" calls strung into one recording, each
    clip three times over quiet pink noise: a New Zealand night bird that
    is not a kiwi, or None when the clips are missing."""
    clips = sorted((pathlib.Path(shared) / "kakapo").glob("*.ogg"))
    if not clips:
        return None
    sounds = [_decode8k(p) for p in clips]
    rms = np.sqrt(np.mean(np.concatenate(sounds) ** 2))
    parts = [np.zeros(int(FEMALE_LEAD_S * RATE))]
    for _ in range(3):
        for s in sounds:
            parts += [s, np.zeros(int(2.0 * RATE))]
    x = np.concatenate(parts)
    x = x + rms * 10 ** (-24 / 20) * pink(x.size, np.random.default_rng(5))
    return set_level(x, LEVEL_DBFS + 6)


def level_variants(shared, variants):
    """(name, samples, label it should get) of the strung female calls and
    the male field recording at other levels (clipped where louder)."""
    out = []
    for gap in FEMALE_LEVEL_GAPS:
        x = dict(variants)[f"female-gap{gap:.2f}-noise{int(FEMALE_NOISE_DB[0])}dB"]
        out += [(f"level-female-gap{gap:.2f}{int(db)}dB", x * 10 ** (db / 20), "Kiwi/Female")
                for db in FEMALE_LEVEL_DB]
    male = _decode8k(pathlib.Path(shared) / "kiwi-male-ni-brown-field.wav")
    out += [(f"level-male+{int(db)}dB", male * 10 ** (db / 20), "Kiwi/Male") for db in MALE_LEVEL_DB]
    return out


def owl_variants(shared, cache):
    """(name, samples) of the male field recording with the held-out owl
    clips looped beside its calls, or [] when the bank holds no owl."""
    owls = [c.samples.astype(np.float64) for c in realbank.load(cache, "heldout") if c.record["kind"] == "owl"]
    if not owls:
        return []
    owl = np.concatenate(owls)
    male = _decode8k(pathlib.Path(shared) / "kiwi-male-ni-brown-field.wav")
    calls_power = band_power(male[:int(MALE_CALLS_S * RATE)], RATE)
    out = []
    for start in OWL_FROM_S:
        a = int(start * RATE)
        bed = np.resize(owl, male.size - a)
        bed_power = band_power(bed, RATE)
        for db in OWL_DB:
            x = male.copy()
            x[a:] += bed * np.sqrt(calls_power * 10 ** (db / 10) / (bed_power + 1e-20))
            out.append((f"owl-from{int(start)}s{int(db):+d}dB", x / max(1.0, float(np.max(np.abs(x))))))
    return out


def owl_right(labels):
    """Whether the calls beside the owl are one Kiwi/Male segment that ends
    by OWL_MALE_END_S."""
    kiwi = [(a, b, lab) for a, b, lab in labels if lab.startswith("Kiwi")]
    return len(kiwi) == 1 and kiwi[0][2] == "Kiwi/Male" and kiwi[0][1] <= OWL_MALE_END_S


def _only(labels, want):
    """Whether the Kiwi labels of a recording are all `want`, and there is one."""
    kiwi = [lab for _, _, lab in labels if lab.startswith("Kiwi")]
    return bool(kiwi) and all(lab == want for lab in kiwi)


def shared_checks(vorn, shared, folder, cache):
    """The labels vorn writes on the real kiwi recordings (the male one also
    beside the held-out owl from the bank in cache), or None when the folder
    is missing."""
    shared = pathlib.Path(shared)
    if not (shared / "kiwi-male-ni-brown-field.wav").exists():
        return None
    folder = empty_folder(folder)
    for name in ("kiwi-male-ni-brown-field.wav", "wind-gust-clipping.wav"):
        shutil.copy(shared / name, folder / name)
    variants = female_variants(shared)
    for name, x in variants:
        write_wav(folder / f"{name}.wav", x)
    levels = level_variants(shared, variants)
    for name, x, _ in levels:
        write_wav(folder / f"{name}.wav", x)
    kakapo = kakapo_recording(shared)
    if kakapo is not None:
        write_wav(folder / "kakapo.wav", kakapo)
    owls = owl_variants(shared, cache)
    for name, x in owls:
        write_wav(folder / f"{name}.wav", x)
    run_vorn(vorn, folder)
    female = {name: labels_of(folder / f"{name}.wav") for name, _ in variants}
    as_female = sum(1 for labs in female.values() if _only(labs, "Kiwi/Female"))
    level = {name: labels_of(folder / f"{name}.wav") for name, _, _ in levels}
    level_right = sum(1 for name, _, want in levels if _only(level[name], want))
    return {"male": labels_of(folder / "kiwi-male-ni-brown-field.wav"),
            "wind": labels_of(folder / "wind-gust-clipping.wav"),
            "kakapo": labels_of(folder / "kakapo.wav") if kakapo is not None else None,
            "female": female, "female_as_female": as_female, "female_variants": len(variants),
            "levels": level, "levels_right": level_right,
            "owl": {name: labels_of(folder / f"{name}.wav") for name, _ in owls}}


def report(false, shared):
    lines = ["real audio",
             f"  held-out real non-kiwi audio ({', '.join(false['packages'])}): "
             f"{false['total']['seconds'] / 3600:.2f} h, {false['total']['kiwi']} false Kiwi calls, "
             f"{false['total']['per_hour']:.1f} per hour {dict(sorted(false['total']['labels'].items()))}"]
    for title, key in (("package", "by_package"), ("kind", "by_kind")):
        for name, r in false[key].items():
            lines.append(f"    {title} {name:<24} {r['seconds'] / 60:6.1f} min  {r['kiwi']:3d} false Kiwi calls "
                         f"({r['per_hour']:.1f} per hour)")
    if shared is None:
        lines.append("  real kiwi recordings: the validation folder is missing; skipped")
        return "\n".join(lines)
    lines.append(f"  male field recording: {shared['male']}")
    lines.append(f"  wind recording: {shared['wind']}")
    if shared.get("kakapo") is not None:
        lines.append(f"  kakapo booms and chings: {shared['kakapo']}")
    lines.append(f"  female syllables strung into calls: Kiwi/Female in {shared['female_as_female']} "
                 f"of {shared['female_variants']}")
    for name, labs in shared["female"].items():
        lines.append(f"    {name}: {labs}")
    lines.append(f"  the same calls at other levels: labelled as at their own in {shared['levels_right']} "
                 f"of {len(shared['levels'])}")
    for name, labs in shared["levels"].items():
        lines.append(f"    {name}: {labs}")
    if shared["owl"]:
        lines.append(f"  the male recording beside a held-out owl: one Kiwi/Male segment ending by "
                     f"{OWL_MALE_END_S:g} s in {sum(map(owl_right, shared['owl'].values()))} of {len(shared['owl'])}")
        for name, labs in shared["owl"].items():
            lines.append(f"    {name}: {labs}")
    return "\n".join(lines)


def _segments_text(labels):
    if not labels:
        return "no segment"
    return "; ".join(f"{lab} {a:g}–{b:g} s" for a, b, lab in labels)


def summary_markdown(false, shared):
    """The real figures as a Markdown table (README and docs)."""
    t = false["total"]
    rows = ["| real audio | through vorn | target |", "|---|---|---|",
            f"| held-out real non-kiwi audio ({', '.join(false['packages'])}; {t['seconds'] / 3600:.2f} h) | "
            f"{t['per_hour']:.1f} false Kiwi calls per hour ({t['kiwi']}) | ≤ 2{' ✓' if t['per_hour'] <= 2 else ''} |"]
    if shared is None:
        rows.append("| real kiwi recordings (`shared/real`) | not present: skipped | |")
        return "\n".join(rows)
    male_kiwi = [lab for lab in shared["male"] if lab[2].startswith("Kiwi")]
    rows += [f"| male field recording (about 20 whistles in 0–21 s) | {_segments_text(shared['male'])} | "
             f"one Kiwi/Male segment{' ✓' if len(male_kiwi) == 1 and male_kiwi[0][2] == 'Kiwi/Male' else ''} |",
             f"| female syllables strung into calls (gaps 0.5–1.0 s, two noise levels) | Kiwi/Female in "
             f"{shared['female_as_female']} of {shared['female_variants']} | "
             f"≥ 9 of 10{' ✓' if shared['female_as_female'] >= 9 else ''} |",
             f"| the same calls at other levels (those females 10 and 20 dB softer, the male 12 and 22 dB "
             f"louder) | labelled Kiwi/Female or Kiwi/Male in {shared['levels_right']} of {len(shared['levels'])} | "
             f"all{' ✓' if shared['levels_right'] == len(shared['levels']) else ''} |",
             f"| wind gusts that clip | {_segments_text(shared['wind'])} | no Kiwi label"
             f"{' ✓' if not any(lab.startswith('Kiwi') for _, _, lab in shared['wind']) else ''} |"]
    if shared["owl"]:
        right = sum(map(owl_right, shared["owl"].values()))
        over = " or ".join(f"{s:g}" for s in OWL_FROM_S if s < MALE_CALLS_S)
        after = " or ".join(f"{s:g}" for s in OWL_FROM_S if s >= MALE_CALLS_S)
        signed = [f"{db:+g}".replace("-", "−") if db else "0" for db in OWL_DB]
        levels = ", ".join(signed[:-1]) + " and " + signed[-1]
        rows.append(f"| the male recording with a held-out owl looped over its calls (from {over} s) or after them "
                    f"(from {after} s), at {levels} dB | one Kiwi/Male segment ending by {OWL_MALE_END_S:g} s in "
                    f"{right} of {len(shared['owl'])} | all{' ✓' if right == len(shared['owl']) else ''} |")
    if shared.get("kakapo") is not None:
        rows.append(f"| kākāpō booms and chings (a night bird, not a kiwi) | {_segments_text(shared['kakapo'])} | "
                    f"no Kiwi label{' ✓' if not any(lab.startswith('Kiwi') for _, _, lab in shared['kakapo']) else ''} |")
    return "\n".join(rows)


def detail_markdown(false, shared):
    """The per-package and per-kind false calls, and every female variant."""
    lines = ["| held-out package or kind | minutes | false Kiwi calls | per hour | labels |", "|---|---|---|---|---|"]
    for title, key in (("package", "by_package"), ("kind", "by_kind")):
        for name, r in false[key].items():
            labs = ", ".join(f"{k} {v}" for k, v in sorted(r["labels"].items()))
            lines.append(f"| {title} {name} | {r['seconds'] / 60:.1f} | {r['kiwi']} | {r['per_hour']:.1f} | {labs} |")
    if shared is not None:
        lines += ["", "| female variant | segments written |", "|---|---|"]
        lines += [f"| {name} | {_segments_text(labs)} |" for name, labs in shared["female"].items()]
        lines += [f"| {name} | {_segments_text(labs)} |" for name, labs in shared["levels"].items()]
        lines += [f"| {name} | {_segments_text(labs)} |" for name, labs in shared["owl"].items()]
    return "\n".join(lines)


# --- generated calls over held-out real backgrounds ---------------------------

CALL_STYLES = ("male whistle", "male warble", "female band", "female low", "duet")
CALL_SNR_DB = (0.0, 6.0, 12.0)
CALLS_PER_CELL = 10
CALL_RECORDING_S = 40.0
CALL_AT_S = 5.0


def _style_call(style, rng):
    """(dry signal at 8 kHz, expected label) of one call of the style."""
    if style == "duet":
        m, _ = _style_call("male whistle", rng)
        f, _ = _style_call("female band" if rng.uniform() < 0.5 else "female low", rng)
        shift = int(rng.uniform(0.0, 4.0) * RATE)
        out = np.zeros(max(len(m), shift + len(f)))
        out[:len(m)] += m
        out[shift:shift + len(f)] += f * np.sqrt(np.mean(m * m) / (np.mean(f * f) + 1e-20))
        return out, "Kiwi/Duet"
    if style.startswith("male"):
        for _ in range(200):  # draw until the voice is of the style asked for
            voice = calls.male_voice(rng)
            if (voice["gap"] < 0.1) == (style == "male warble"):
                break
        sig, _, _ = calls.male_call(voice, rng, RATE, n=int(rng.integers(12, 20)))
        return sig, "Kiwi/Male"
    voice = calls.female_voice(rng, style="band" if style == "female band" else "low")
    sig, _, _ = calls.female_call(voice, rng, RATE, n=int(rng.integers(10, 16)))
    return sig, "Kiwi/Female"


def mix_at(bed, sig, snr_db, at, power_of=None):
    """bed with sig added from sample at, scaled so that power_of (sig
    unless given; its sounding samples) stands snr_db over the bed in the
    detector's band."""
    ref = sig if power_of is None else power_of
    gain = np.sqrt(band_power(bed, RATE) * 10 ** (snr_db / 10) / (band_power(ref[np.abs(ref) > 0], RATE) + 1e-20))
    x = bed.copy()
    x[at:at + len(sig)] += gain * sig
    return x


def calls_in_real_backgrounds(vorn, cache, folder):
    """Share of generated calls of each style found, and found with the
    right label, over held-out real backgrounds at each SNR."""
    folder = empty_folder(folder)
    bank = realbank.Bank(realbank.load(cache, "heldout"))
    n = int(CALL_RECORDING_S * RATE)
    expected = {}
    for si, style in enumerate(CALL_STYLES):
        for snr in CALL_SNR_DB:
            for k in range(CALLS_PER_CELL):
                rng = np.random.default_rng([si, int(snr), k, 41])
                sig, label = _style_call(style, rng)
                sig = sig[:n - int(CALL_AT_S * RATE)]
                x = mix_at(bank.background(rng, n), sig, snr, int(CALL_AT_S * RATE))
                name = f"{style.replace(' ', '-')}-{snr:g}dB-{k}"
                write_wav(folder / f"{name}.wav", set_level(x, LEVEL_DBFS))
                expected[name] = (style, snr, label, CALL_AT_S, CALL_AT_S + len(sig) / RATE)
    run_vorn(vorn, folder)
    cells = {}
    for name, (style, snr, label, a, b) in expected.items():
        hits = [lab for s, e, lab in labels_of(folder / f"{name}.wav") if s < b and a < e and lab.startswith("Kiwi")]
        c = cells.setdefault(style, {}).setdefault(f"{snr:g}", {"calls": 0, "found": 0, "right": 0})
        c["calls"] += 1
        c["found"] += bool(hits)
        c["right"] += bool(hits) and all(h == label for h in hits)
    return cells


def calls_markdown(cells):
    head = "| call style | " + " | ".join(f"{s:g} dB: found / labelled right" for s in CALL_SNR_DB) + " |"
    lines = [head, "|---|" + "---|" * len(CALL_SNR_DB)]
    for style, row in cells.items():
        lines.append(f"| {style} | " + " | ".join(f"{c['found']}/{c['calls']} / {c['right']}/{c['calls']}"
                                                  for c in row.values()) + " |")
    return "\n".join(lines)

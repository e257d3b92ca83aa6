"""docs/evaluation.md, its plots and the README's model table, written from
the figures of one run of train.evaluate_vorn (make eval)."""
import math
import pathlib
import re

import matplotlib

from train.evaluation import figures as figs
from train.evaluation import repeated

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402  (after the backend is chosen)

NAMES = {"contour": "contour family (in training, other seeds)", "kiwi": "kiwi family (in training, other seeds)"}
COLOURS = {"contour": "tab:red", "kiwi": "tab:blue"}
README_START = "<!-- model figures: written by make eval -->"
README_END = "<!-- end of model figures -->"
# The figures the model is measured against on both families' held-out
# scenes (false calls are judged on real audio instead: at most 2 an hour).
TARGETS = {"recall": 0.95, "precision": 0.90, "sex_correct_single": 0.90,
           "duet_as_duet": 0.85, "sweep_recall": 0.9}
PLOTS = {"recall": "eval_recall.png", "sweeps": "eval_sweeps.png", "false": "eval_false_calls.png",
         "pr": "precision_recall.png"}


def _f(x, digits=3):
    return "n/a" if x is None or (isinstance(x, float) and math.isnan(x)) else f"{x:.{digits}f}"


def _ordered(results):
    return [f for f in ("contour", "kiwi") if f in results]


def _mid(rows):
    return [(r["lo"] + (r["hi"] if r["hi"] != math.inf else r["lo"] + 10)) / 2 for r in rows]


def plots(folder, results):
    folder = pathlib.Path(folder)
    folder.mkdir(parents=True, exist_ok=True)
    out = []

    fig, axes = plt.subplots(2, 2, figsize=(10, 7.5), dpi=90)
    panels = (("male_peak_hz", "male peak frequency (Hz), single-bird male calls", "Male"),
              ("female_f0_hz", "female fundamental (Hz), single-bird female calls", "Female"),
              ("snr_db", "event SNR (dB, 150-3625 Hz)", None),
              ("duet_offset_s", "duet offset (s): later call's start minus earlier's", "Duet"))
    for ax, (key, xlabel, right) in zip(axes.flat, panels):
        for fam in _ordered(results):
            rows = [r for r in results[fam]["tables"][key] if r["n"]]
            if not rows:
                continue
            x = _mid(rows)
            ax.plot(x, [r["recall"] for r in rows], "o-", color=COLOURS[fam], label=f"{fam}: found")
            if right:
                ax.plot(x, [(r["right"] / r["n"]) for r in rows], "s--", color=COLOURS[fam], mfc="none",
                        label=f"{fam}: found and labelled {right}")
            sw = results[fam].get("sweep", {}).get(key)
            if sw:
                rows = [r for r in sw if r["n"]]
                ax.plot(_mid(rows), [r["recall"] for r in rows], "^:", color=COLOURS[fam], alpha=0.7,
                        label=f"{fam}: single calls at {results[fam]['sweep_snr']:g} dB, found")
        ax.set_xlabel(xlabel, fontsize=8)
        ax.set_ylabel("fraction of true calls", fontsize=8)
        ax.set_ylim(-0.03, 1.03)
        ax.axhline(0.95, color="grey", lw=0.7, ls=":")
        ax.grid(alpha=0.3)
        ax.legend(fontsize=6, loc="lower left")
    fig.suptitle("Recall through vorn by call pitch, SNR and duet offset", fontsize=10)
    fig.tight_layout()
    p = folder / PLOTS["recall"]
    fig.savefig(p)
    plt.close(fig)
    out.append(p)

    swept = [f for f in _ordered(results) if results[f].get("sweep")]
    if swept:
        fig, axes = plt.subplots(1, 2, figsize=(10, 3.8), dpi=90)
        for ax, (key, xlabel, lab) in zip(axes, (("male_peak_hz", "male peak frequency (Hz)", "Male"),
                                                 ("female_f0_hz", "female fundamental (Hz)", "Female"))):
            for fam in swept:
                rows = results[fam]["sweep"][key]
                centres = _mid(rows)
                widths = [0.8 * (r["hi"] - r["lo"]) / len(swept) for r in rows]
                k = swept.index(fam)
                xs = [c + (k - (len(swept) - 1) / 2) * w for c, w in zip(centres, widths)]
                ax.bar(xs, [r["recall"] or 0 for r in rows], widths, color=COLOURS[fam], alpha=0.35,
                       label=f"{fam}: found")
                ax.bar(xs, [(r["right"] / r["n"]) if r["n"] else 0 for r in rows], widths, color=COLOURS[fam],
                       alpha=0.9, label=f"{fam}: found and labelled {lab}")
            ax.axhline(0.9, color="grey", lw=0.8, ls=":")
            ax.set_ylim(0, 1.05)
            ax.set_xlabel(xlabel, fontsize=8)
            ax.legend(fontsize=6, loc="lower left")
            ax.grid(alpha=0.3, axis="y")
        snr = results[swept[0]]["sweep_snr"]
        fig.suptitle(f"Single calls in pink noise at {snr:g} dB SNR, through vorn", fontsize=10)
        fig.tight_layout()
        p = folder / PLOTS["sweeps"]
        fig.savefig(p)
        plt.close(fig)
        out.append(p)

    fig, ax = plt.subplots(figsize=(8, 4.5), dpi=90)
    kinds = sorted({r["kind"] for fam in results for r in results[fam]["confusers"]["rows"]})
    fams = _ordered(results)
    for k, fam in enumerate(fams):
        rows = {r["kind"]: r for r in results[fam]["confusers"]["rows"]}
        ys = [i + (k - (len(fams) - 1) / 2) * 0.38 for i in range(len(kinds))]
        ax.barh(ys, [(rows[c]["per_hour"] or 0) if c in rows else 0 for c in kinds], 0.36, color=COLOURS[fam],
                alpha=0.4, label=f"{fam}: every false call")
        ax.barh(ys, [(rows[c]["kiwi_per_hour"] or 0) if c in rows else 0 for c in kinds], 0.36,
                color=COLOURS[fam], label=f"{fam}: labelled Kiwi")
    ax.set_yticks(range(len(kinds)))
    ax.set_yticklabels(kinds, fontsize=8)
    ax.set_xlabel("false calls per hour of kiwi-free audio with confusers (put down to the kind)", fontsize=8)
    ax.grid(alpha=0.3, axis="x")
    ax.legend(fontsize=7)
    fig.tight_layout()
    p = folder / PLOTS["false"]
    fig.savefig(p)
    plt.close(fig)
    out.append(p)

    replicas = [f for f in fams if results[f].get("replica")]
    if replicas:
        fig, ax = plt.subplots(figsize=(6.4, 4.8), dpi=100)
        lo = 1.0
        for fam in replicas:
            rp = results[fam]["replica"]
            r = [s["recall"] for s in rp["sweep"]]
            pr = [s["precision"] for s in rp["sweep"]]
            ax.plot(r, pr, "o-", ms=3, color=COLOURS[fam], label=f"{fam}: threshold swept (replica)")
            v = results[fam]["vorn"]
            ax.plot([v["recall"]], [v["precision"]], "*", ms=14, color=COLOURS[fam],
                    label=f"{fam}: vorn at {rp['threshold']:g}")
            lo = min([lo] + [x for x in r + pr if not math.isnan(x)])
        ax.axvline(0.95, color="grey", lw=0.8, ls=":")
        ax.axhline(0.95, color="grey", lw=0.8, ls=":")
        ax.set_xlim(max(0.0, lo - 0.02), 1.005)
        ax.set_ylim(max(0.0, lo - 0.02), 1.005)
        ax.set_xlabel("call recall")
        ax.set_ylabel("call precision (every written segment)")
        ax.set_title("Call-level precision and recall as the detection threshold is swept", fontsize=9)
        ax.grid(alpha=0.3)
        ax.legend(fontsize=7, loc="lower left")
        fig.tight_layout()
        p = folder / PLOTS["pr"]
        fig.savefig(p)
        plt.close(fig)
        out.append(p)
    return out


def _sweep_min(r, key):
    rows = [x for x in r.get("sweep", {}).get(key, []) if x["n"]]
    return min(x["recall"] for x in rows) if rows else None


def _verdict(value, target, below=False):
    if value is None or (isinstance(value, float) and math.isnan(value)):
        return "n/a"
    return "met" if (value <= target if below else value >= target) else "missed"


def summary_rows(results):
    """(measure, {family: text}, target text, the verdict over both families)."""
    t = TARGETS
    rows = []

    def add(name, fn, target, key=None, below=False):
        vals = {f: fn(results[f]) for f in results}
        verdicts = {_verdict(key(results[f]), t[target[1]], below) for f in results} if target[1] and key else set()
        verdict = "missed" if "missed" in verdicts else ("met" if "met" in verdicts else ("n/a" if verdicts else ""))
        rows.append((name, vals, target, verdict))

    v = lambda r: r["vorn"]  # noqa: E731
    add("call recall", lambda r: f"{_f(v(r)['recall'])} ({v(r)['found']} of {v(r)['true_calls']})",
        ("≥ 0.95", "recall"), lambda r: v(r)["recall"])
    add("call precision (every written segment)", lambda r: f"{_f(v(r)['precision'])} (of {v(r)['predicted_calls']})",
        ("≥ 0.90", "precision"), lambda r: v(r)["precision"])
    add("false calls per hour, kiwi-free with confusers",
        lambda r: f"{_f(v(r)['false_calls_per_hour'], 2)} ({_f(v(r)['false_kiwi_labelled_per_hour'], 2)} labelled Kiwi; "
                  f"{_f(v(r)['kiwi_free_confuser_hours'], 2)} h)",
        ("", None))
    add("false calls per hour, background only",
        lambda r: f"{_f(v(r)['false_calls_per_hour_quiet'], 2)} ({_f(v(r)['quiet_hours'], 2)} h)", ("", None))
    add("sex right, found single-bird calls", lambda r: _f(v(r)["sex_correct_single"]),
        ("≥ 0.90", "sex_correct_single"), lambda r: v(r)["sex_correct_single"])
    add("sex right, single-bird calls with a segment of their own",
        lambda r: f"{_f(v(r)['sex_correct_single_alone'])} ({v(r)['single_found_alone']} of {v(r)['single_found']})",
        ("", None))
    add("duets labelled Duet (of found duets)", lambda r: _f(v(r)["duet_as_duet"]),
        ("≥ 0.85", "duet_as_duet"), lambda r: v(r)["duet_as_duet"])
    add("single male calls, worst peak band (1.0–4.0 kHz)", lambda r: _f(_sweep_min(r, "male_peak_hz")),
        ("≥ 0.9 in every band", "sweep_recall"), lambda r: _sweep_min(r, "male_peak_hz"))
    add("single female calls, worst f0 band (80–600 Hz)", lambda r: _f(_sweep_min(r, "female_f0_hz")),
        ("≥ 0.9 in every band", "sweep_recall"), lambda r: _sweep_min(r, "female_f0_hz"))
    return rows


def summary_table(results):
    fams = _ordered(results)
    lines = ["| measure | " + " | ".join(NAMES[f] for f in fams) + " | target (both families) | |",
             "|---|" + "---|" * len(fams) + "---|---|"]
    for name, vals, target, verdict in summary_rows(results):
        lines.append(f"| {name} | " + " | ".join(vals[f] for f in fams) + f" | {target[0]} | {verdict} |")
    return "\n".join(lines)


def _binned_or_note(rows, unit, what, field):
    if not any(r["n"] for r in rows):
        return f"No call of this set carries `{field}` in its ground truth (or none falls in the bins)."
    return figs.md_binned(rows, unit, what)


def _family_section(fam, r, docs_rel):
    v = r["vorn"]
    t = r["tables"]
    parts = [f"## {NAMES[fam][0].upper() + NAMES[fam][1:]}", ""]
    parts.append(f"{v['recordings']} recordings, {v['hours']:.2f} h: {v['true_calls']} true calls; vorn wrote "
                 f"{v['predicted_calls']} segments. vorn's summary of the run:")
    parts += ["", "    " + r["summary"].strip().replace("\n", "\n    "), ""]
    parts += ["Labels written for the found calls (rows: truth):", "", figs.md_confusion(v["confusion"]), ""]
    parts += ["### Recall by male peak frequency (single-bird male calls)", "",
              _binned_or_note(t["male_peak_hz"], "Hz", "peak of the fundamental", "peak_hz"), ""]
    parts += ["### Recall by female fundamental (single-bird female calls)", "",
              _binned_or_note(t["female_f0_hz"], "Hz", "median fundamental", "f0_hz"), ""]
    parts += ["### Recall by SNR (every event; a duet by its louder call)", "",
              figs.md_binned(t["snr_db"], "dB", "SNR"), ""]
    parts += ["### Duets by offset (later call's start minus earlier's) and by who called first", "",
              figs.md_binned(t["duet_offset_s"], "s", "offset",
                             extra=[("labelled Female", lambda x: x["female"]),
                                    ("labelled Male", lambda x: x["male"])]), "",
              figs.md_order(t["duet_order"]), ""]
    c = r["confusers"]
    parts += [f"### False calls by confuser kind ({c['hours']:.2f} h of kiwi-free audio with confusers)", "",
              "Each segment written in a kiwi-free recording is put down to the confuser it overlaps most "
              "(\"background\" when it overlaps none).", "", figs.md_confusers(c), ""]
    if r.get("sweep"):
        s = r["sweep"]
        parts += [f"### Single calls at {r['sweep_snr']:g} dB SNR in pink noise", "",
                  figs.md_sweep(s["male_peak_hz"], "Hz", "male peak"), "",
                  figs.md_sweep(s["female_f0_hz"], "Hz", "female fundamental"), ""]
    if r.get("replica"):
        rp = r["replica"]
        parts += [f"### The threshold (replica of vorn's chain; it writes the same calls with the same labels "
                  f"as vorn in {rp['agree']} of {v['recordings']} recordings)", "",
                  "| threshold | recall | precision | false calls / h |", "|---|---|---|---|"]
        for s in rp["sweep"]:
            if round(s["threshold"], 2) in (0.3, 0.5, 0.7, 0.85, 0.95, 0.98):
                parts.append(f"| {s['threshold']:.2f} | {_f(s['recall'])} | {_f(s['precision'])} "
                             f"| {_f(s['false_calls_per_hour'], 2)} |")
        parts.append("")
    return "\n".join(parts)


ABOUT_CONTOUR = """\
## How the contour family is made

`train/generators/contour/` is a second call synthesiser, written independently of the
kiwi family. It was held out until the real-sound bank gave held-out
figures of its own; the model now trains on both families (a third of its
clips from this one), and these scenes come from seeds no training clip
uses. It makes sounds as source and
filter: a band-limited pulse train that follows a sampled pitch contour
(smooth random curves from a Gaussian process over each syllable's time),
or noise, is shaped frame by frame in the short-time Fourier domain by a
spectral envelope and overlap-added back.

- Calls are long series of repeated syllables of five species (North
  Island brown, rowi, tokoeka, great spotted, little spotted), males
  whistle-like, females lower and hoarser. Male syllables: peak
  fundamentals 1.0–4.0 kHz over the species, contours rising, arched,
  flat, falling or frequency-modulated, with drift over the series,
  vibrato, subharmonics (period doubling), harmonics falling off above the
  fundamental, overtones to 9–13 kHz. Brown kiwi male notes are tonal with
  a fundamental near 1.5 kHz and overtones to about 13 kHz; females give
  tightly packed, poorly defined harmonics on a fundamental near 0.1 kHz
  with overtones to about 7 kHz and two prominent formants (Corfield,
  Gillman and Parsons, The Auk 125(2), 2008). Female fundamentals here span
  80–600 Hz through jittery, shimmering pulse trains with breath noise
  through two formants. Brown kiwi calls average 22–24 syllables and about
  28 s (Corfield); great spotted males' syllables are longer and higher
  than the females' (Dent and Molles, Notornis 62(1), 2015); little
  spotted males often carry subharmonics, more so at higher frequency
  (Digby, Bell and Teal, Bioacoustics 23(2), 2014).
- Duets: a male and a female in either order, the later joining at any
  point of the earlier's call; the earlier bird changes its inter-note
  interval once its mate joins (Corfield, Gillman and Parsons 2008).
- Distance: SNR from −10 to +25 dB (one event in ten below −5 dB); the
  lower the SNR, the more the high frequencies are lost and the more
  reverberant the call, as calls that carry up to 1.5 km arrive.
- Confusers: morepork, owl hoots of varied pitch and rhythm, weka, possum,
  a whistling and a harsh night bird, frogs, insects and wētā, aircraft,
  road traffic, voices, wind gusts, rain showers; backgrounds of a pink
  floor with streams, rain, wind and insect choruses.
- Recorder: high-pass, sometimes the band of an 8 or 16 kHz recorder, a
  random EQ curve, gain, clipping now and then, DC offset, handling bumps,
  mono or stereo, 16-bit WAV or FLAC at 16–48 kHz.
- Sweeps: single calls of 16–24 syllables in pink noise at a fixed SNR,
  without reverberation or recorder colouring, males at peak frequencies
  spread evenly over each 0.5 kHz band, females at fundamentals over each
  band.

The vorn front end sees 150–3625 Hz at 8 kHz: of a male call peaking in
the 3.5–4.0 kHz band, the highest part of the fundamental lies above the
spectrogram's top band.
"""


def write_doc(path, docs, results, meta):
    path = pathlib.Path(path)
    rel = pathlib.Path(docs).resolve().relative_to(path.parent.resolve()) if docs else pathlib.Path(".")
    fams = _ordered(results)
    minutes = meta["seconds"] / 60
    threshold = next((results[f]["replica"]["threshold"] for f in fams if results[f].get("replica")), None)
    lines = [
        "# How well the embedded model finds kiwi: real audio and two generator families",
        "",
        "The model inside vorn was trained on generated soundscapes with real non-kiwi sounds mixed in (the",
        "training packages of the real-sound bank); no field recordings of kiwi were available for training.",
        "The real figures come first: they are the held-out ones. Then generated soundscapes of the two",
        "generator families the model trained on, the **contour family** (`train/generators/contour/`) and the **kiwi",
        "family**, each on seeds no training, call-head or validation scene used. **Neither says how the",
        "model does on field recordings**: the real figures say more. Whether the real figures took part",
        "in choosing the model among candidates is said in train/README.md.",
        "",
        "    make eval",
        "",
        "renders both families' evaluation sets (kept in `scratch/eval/<family>/set`) and the single-call sweeps,",
        "copies each to a fresh folder, runs `build/vorn` there and scores the annotation files vorn",
        "wrote against each recording's ground truth. A true call counts as found when a written segment",
        "overlaps it; a written segment is right when it overlaps a true call; the label of a found call",
        "is that of the segment overlapping it most. `make eval EVAL_FAMILY=contour` (or `kiwi`) does one",
        "family; `EVAL_SCENES` and `EVAL_SWEEP` set the scenes per family and the calls per sweep band.",
        "vorn joins detections up to 15 s apart into one segment, so two birds calling a few seconds",
        "apart share one; with both sexes in it the segment is rightly labelled Duet, yet each single-bird",
        "call in it counts as wrongly labelled. The row \"with a segment of their own\" counts only the",
        "single-bird calls whose segment overlaps no other true call.",
        "",
        f"This report: model `{meta.get('model_name') or meta['model']}`, {meta['scenes']} scenes per family, "
        f"{meta['sweep_calls']} single calls per sweep band at {meta['sweep_snr']:g} dB, {meta['workers']} "
        f"workers; the run took {minutes:.1f} min.",
        "",
    ]
    real = meta.get("real")
    if real:
        realcalls = next(iter(next(iter(real["calls"].values())).values()))["calls"]
        lines += [
            "## Real audio (through vorn)",
            "",
            "Real sounds no generator made: the held-out packages of the real-sound bank (`train/data/realbank.py`;",
            "whole Debian packages never used in training, head fitting or threshold choice, their clips strung",
            "into one-minute recordings per kind), and the real kiwi recordings of `shared/real`, which are for",
            "validation only.",
            "",
            real["summary_md"],
            "",
            real["detail_md"],
            "",
            "Generated calls of each style over held-out real backgrounds (the long clips of the held-out",
            f"packages), {realcalls} calls a cell, each 5 s into a 40-s recording; a call is found when a Kiwi",
            "segment overlaps it, and labelled right when every Kiwi segment overlapping it has its label:",
            "",
            real["calls_md"],
            "",
        ]
        if "warbles_md" in real:
            lines += [
                "Short warbles repeated, as little spotted kiwi are tested in the field (no recording of that",
                f"species is here): a generated clip of {repeated.NOTES[0]}-{repeated.NOTES[1]} notes run together, "
                f"played {repeated.TIMES} times {repeated.GAP_S:g} s apart,",
                f"{repeated.AT_S:g} s into a one-minute night or insect recording of the training packages, "
                f"{repeated.CLIPS_PER_LEVEL} clips a level.",
                "The network has heard these beds in training, never these calls over them; a clip is found when",
                "a Kiwi segment overlaps it:",
                "",
                real["warbles_md"],
                "",
            ]
    lines += [
        f"## Synthetic families: summary (through vorn{f', at its threshold {threshold:g}' if threshold is not None else ''})",
        "",
        summary_table(results),
        "",
        f"![Recall through vorn by male peak, female fundamental, SNR and duet offset]({rel / PLOTS['recall']})",
        "",
    ]
    if any(results[f].get("sweep") for f in fams):
        lines += [f"![Single calls at a fixed SNR by peak and fundamental]({rel / PLOTS['sweeps']})", ""]
    lines += [f"![False calls per kiwi-free hour by confuser kind]({rel / PLOTS['false']})", ""]
    if threshold is not None:
        lines += [f"![Precision and recall as the threshold is swept]({rel / PLOTS['pr']})", ""]
    for fam in fams:
        lines += [_family_section(fam, results[fam], rel), ""]
    lines += [ABOUT_CONTOUR]
    path.write_text("\n".join(lines).rstrip() + "\n")


def readme_block(results, meta):
    fams = _ordered(results)
    lines = [README_START, ""]
    if meta.get("real"):
        lines += [meta["real"]["summary_md"], ""]
    lines += [summary_table(results), "",
             f"(`make eval`: {meta['scenes']} scenes per family, model `{meta.get('model_name') or meta['model']}`; "
             "details in [docs/evaluation.md](docs/evaluation.md).)", "", README_END]
    return "\n".join(lines)


def update_readme(path, results, meta):
    path = pathlib.Path(path)
    text = path.read_text()
    pattern = re.compile(re.escape(README_START) + ".*?" + re.escape(README_END), re.S)
    if not pattern.search(text):
        raise SystemExit(f"{path}: no model figures markers ({README_START!r} … {README_END!r})")
    path.write_text(pattern.sub(lambda _: readme_block(results, meta), text, count=1))

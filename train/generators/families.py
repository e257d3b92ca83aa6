"""The two generator families behind one interface: family(name) gives what
every user of a generator needs, whichever family it is.

    fam = family("kiwi")           # or "contour"
    samples, truth = fam.render(seed, rate, duration, kind, channels)
    samples, truth = fam.render_single(seed, rate, duration, sex, snr_db, peak_hz=..., f0_hz=...)
    fam.write(path, samples, truth)  # the audio (WAV or FLAC by its suffix) and its ground truth
    fam.rates                      # the sample rates it renders scenes at

render gives int16 or float samples, [n] or [n, channels], and the ground
truth as a dict (groundtruth.py). render_single is None for a family that
offers no single-call renders (the kiwi family; evaluation/pitch.py sweeps
its voices through the replica instead). sources are the files whose change
makes what the family rendered stale.
"""
import pathlib
from dataclasses import dataclass
from typing import Callable, Optional

from train.generators.contour import scene as contour_scene
from train.generators.kiwi import scene as kiwi_scene

HERE = pathlib.Path(__file__).resolve().parent
NAMES = ("kiwi", "contour")


@dataclass(frozen=True)
class Family:
    name: str
    rates: tuple
    render: Callable
    render_single: Optional[Callable]
    write: Callable
    sources: tuple


FAMILIES = {
    "kiwi": Family("kiwi", kiwi_scene.RATES, kiwi_scene.render, None, kiwi_scene.write,
                   tuple(HERE / "kiwi" / f for f in ("scene.py", "calls.py", "night.py", "synth.py"))),
    "contour": Family("contour", contour_scene.RATES, contour_scene.render, contour_scene.render_single,
                      contour_scene.write, tuple(sorted((HERE / "contour").glob("*.py")))),
}


def family(name):
    """The generator family called name: "kiwi" (the training generator,
    kiwi/) or "contour" (the independent one, contour/)."""
    if name not in FAMILIES:
        raise ValueError(f"unknown generator family {name!r}")
    return FAMILIES[name]

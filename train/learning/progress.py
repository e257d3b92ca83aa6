"""Estimates of a model build's time and disk use, stated before any work
starts, and a progress line for the long steps.

The costs per unit are those measured on two cores of a shared 15-core AMD
EPYC machine (/usr/bin/python3, torch with two threads): rendering a scene
takes about 0.0084 s per second of audio with two processes, computing
features 0.0006 s per second of audio, one training epoch 0.0185 s per
5-second window, and a forward pass (call head, validation) about a third
of that. Training on clips rendered on the fly costs about 0.042 s per
window and epoch at the same two workers, rendering included (measured: 7
epochs of 170 batches of 32 four-window crops in 52.7 min with 4 render
processes and 8 torch threads, the call head refitted after every epoch).
Times scale with the number of workers only roughly, so the estimate is a
guide, not a promise.
"""
import pathlib
import shutil
import time

RENDER_S_PER_AUDIO_S = 0.0084
FEATURES_S_PER_AUDIO_S = 0.0006
TRAIN_S_PER_WINDOW_EPOCH = 0.0185
STREAM_S_PER_WINDOW_EPOCH = 0.042
STREAM_WINDOWS_PER_CROP = 4
FORWARD_S_PER_WINDOW = 0.006
MEASURED_WORKERS = 2
STEP_S = 2.5
FLAC_RATIO = 0.6  # FLAC of these scenes against 16-bit WAV of the same samples, roughly


def scene_bytes(plan):
    """Bytes a rendered scene takes on disk (audio as 16-bit samples)."""
    raw = plan["duration"] * plan["rate"] * plan["channels"] * 2
    return int(raw * (FLAC_RATIO if plan["fmt"] == "flac" else 1.0)) + 44 + 4096


def stream_seconds(steps, batch):
    """The audio of one epoch of clips rendered on the fly, in the seconds
    estimate() counts windows by."""
    return steps * batch * STREAM_WINDOWS_PER_CROP * STEP_S


def estimate(scenes, reviewed_seconds, epochs, workers, train_seconds, eval_seconds, to_render=None,
             train_cost=TRAIN_S_PER_WINDOW_EPOCH):
    """(seconds, bytes, lines) for a build.

    scenes: plans of the synthetic scenes to render (corpus.scene_plan),
    to_render: those of them not yet on disk (default: all);
    reviewed_seconds: total length of the reviewed recordings (read, not
    copied); train_seconds / eval_seconds: audio the network is trained on /
    run over for the call head and validation; train_cost: seconds per
    window and epoch of training at two workers."""
    to_render = scenes if to_render is None else to_render
    speed = MEASURED_WORKERS / max(1, min(workers, 8))
    render_audio = sum(p["duration"] for p in to_render)
    all_audio = sum(p["duration"] for p in scenes) + reviewed_seconds
    t_render = render_audio * RENDER_S_PER_AUDIO_S * speed
    t_features = all_audio * FEATURES_S_PER_AUDIO_S * speed
    train_windows = train_seconds / STEP_S
    t_train = train_windows * epochs * train_cost * speed
    # Validation accuracy after every epoch, the call head's two passes.
    t_forward = (eval_seconds / STEP_S) * (epochs + 2) * FORWARD_S_PER_WINDOW * speed
    disk = sum(scene_bytes(p) for p in to_render)
    total = t_render + t_features + t_train + t_forward
    lines = [
        f"estimate: about {fmt_duration(total)} with {workers} workers "
        f"(rendering {fmt_duration(t_render)}, features {fmt_duration(t_features)}, "
        f"training {fmt_duration(t_train)}, call head and validation {fmt_duration(t_forward)})",
        f"estimate: about {fmt_bytes(disk)} of new disk use for {len(to_render)} synthetic scenes to render "
        f"({render_audio / 3600:.1f} h of audio; {len(scenes) - len(to_render)} already there), "
        f"plus a few MB for the model and logs; features of {all_audio / 3600:.1f} h of audio are held in memory "
        f"(about {fmt_bytes(all_audio * 64 * 112 * 4)})",
    ]
    return total, disk, lines


def fmt_duration(s):
    s = int(round(s))
    if s < 60:
        return f"{s} s"
    if s < 3600:
        return f"{s // 60} min {s % 60:02d} s"
    return f"{s // 3600} h {s % 3600 // 60:02d} min"


def fmt_bytes(n):
    for unit, size in (("GB", 1e9), ("MB", 1e6), ("kB", 1e3)):
        if n >= size:
            return f"{n / size:.1f} {unit}"
    return f"{int(n)} bytes"


def free_bytes(path):
    """Free space of the file system that holds path (or its nearest
    existing parent)."""
    p = pathlib.Path(path).resolve()
    while not p.exists():
        p = p.parent
    return shutil.disk_usage(p).free


class Steps:
    """Progress of a step done in chunks: "rendering train: 40/160 scenes
    (25 %, 1 min 10 s, about 3 min 30 s left)"."""

    def __init__(self, what, total, unit, log):
        self.what, self.total, self.unit, self.log = what, total, unit, log
        self.t0 = time.time()

    def update(self, done):
        el = time.time() - self.t0
        left = el / done * (self.total - done) if done else 0.0
        pct = 100 * done // max(1, self.total)
        msg = f"{self.what}: {done}/{self.total} {self.unit} ({pct} %, {fmt_duration(el)}"
        msg += f", about {fmt_duration(left)} left)" if done < self.total else ")"
        self.log(msg)

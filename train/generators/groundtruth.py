"""The ground-truth file both generator families write beside a recording
("<audio name>.truth.json", schema "kiwi-soundscape-truth/1"; its fields
are in kiwi/scene.py), and the writing of a recording with it."""
import json
import pathlib

import soundfile

SCHEMA = "kiwi-soundscape-truth/1"


def truth_path(audio_path):
    audio_path = pathlib.Path(audio_path)
    return audio_path.with_name(audio_path.name + ".truth.json")


def read_truth(audio_path):
    with open(truth_path(audio_path)) as f:
        return json.load(f)


def write(path, samples, truth):
    """Write the audio (WAV or FLAC by the path's extension, 16-bit) and its
    ground truth beside it; returns the audio's path."""
    path = pathlib.Path(path)
    path.parent.mkdir(parents=True, exist_ok=True)
    fmt = path.suffix.lower().lstrip(".")
    truth = dict(truth, audio=path.name, format=fmt)
    soundfile.write(str(path), samples, truth["sample_rate"], subtype="PCM_16",
                    format="WAV" if fmt == "wav" else "FLAC")
    with open(truth_path(path), "w") as f:
        json.dump(truth, f, indent=1)
    return path

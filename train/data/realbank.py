"""A bank of real sounds (animals, night and day ambiences, weather, water)
taken from Debian's data packages of games and educational programs.

Nothing is installed: each package is fetched with `apt-get download` and
unpacked with `dpkg-deb -x` into a cache folder. Its clips are decoded,
brought to 8 kHz mono and kept in one .npz per package, and catalogue.json
records for every clip its package, version, path inside the package,
licence, kind (bird, owl, insect, rain, night ambience, ...) and duration.

Whole packages are either for training ("train") or held out ("heldout"):
the held-out ones give the real false-call figure and are never used in
training, head fitting or threshold choice.
"""
import fnmatch
import hashlib
import io
import json
import pathlib
import re
import subprocess
import zipfile
from dataclasses import dataclass
from fractions import Fraction
from math import gcd

import numpy as np
import soundfile
from scipy.signal import resample_poly

RATE = 8000
CATALOGUE = "catalogue.json"
# A clip this long or longer can also serve as a background (looped).
BACKGROUND_MIN_S = 8.0


@dataclass(frozen=True)
class Source:
    package: str
    role: str            # "train" or "heldout"
    patterns: tuple      # globs of clip paths inside the unpacked package
    zip_member: str = ""  # a zip inside the package whose members the patterns select
    keep: str = ""       # if set, a regular expression the clip's name must match


SOURCES = (
    Source("megaglest-data", "train", ("usr/share/games/megaglest/tilesets/*/sounds/*",)),
    # The units' spoken answers (acted voices), not their weapons and steps.
    Source("megaglest-data", "train", ("usr/share/games/megaglest/techs/*/factions/*/units/*/sounds/*",),
           keep=r"select|ack"),
    Source("widelands-data", "train", ("usr/share/games/widelands/data/sound/animals/*.ogg",
                                       "usr/share/games/widelands/data/world/critters/*/*.ogg")),
    Source("tuxpaint-stamps-default", "train", ("usr/share/tuxpaint/stamps/animals/**/*.ogg",)),
    Source("qabcs-data", "train", ("usr/share/qabcs/abcs/all/noises/*.ogg",)),
    # Words and letters spoken in seven languages.
    Source("qabcs-data", "train", ("usr/share/qabcs/abcs/*/sounds/words/*.ogg",
                                   "usr/share/qabcs/abcs/*/sounds/alpha/*.ogg")),
    Source("flare-game", "heldout", ("usr/share/games/flare/mods/*/soundfx/environment/*.ogg",),
           keep=r"owl|bird|river|rain|wind"),
    Source("0ad-data", "heldout", ("audio/ambient/*/*.ogg", "audio/actor/fauna/animal/*.ogg"),
           zip_member="usr/share/games/0ad/mods/public/public.zip"),
    Source("wesnoth-1.16-data", "heldout", ("usr/share/games/wesnoth/1.16/data/core/sounds/ambient/*.ogg",)),
    # Further training packages, found by searching Debian's file lists
    # for recordings of animals, weather, forests and aircraft.
    Source("redeclipse-data", "train", ("usr/share/games/redeclipse/data/sounds/ambience/*.ogg",
                                        "usr/share/games/redeclipse/data/sounds/ambience/morph/*.ogg"),
           keep=r"forest|wind|creek|cycadas|cars|crickets|river|water|rain|storm|fire"),
    Source("btanks-data", "train", ("usr/share/games/btanks/data/sounds/ambient/*.ogg",
                                    "usr/share/games/btanks/data/sounds/*.ogg"),
           keep=r"country|forest|swamp|city|helicopter|cow"),
    # Its animals and effects; its coughs, laughs and screams were tried and left out.
    Source("scratch", "train", ("usr/share/scratch/Media/Sounds/Animal/*.wav",
                                "usr/share/scratch/Media/Sounds/Effects/*.wav")),
    Source("simutrans-pak64", "train", ("usr/share/games/simutrans/pak/sound/*.wav",),
           keep=r"forest|tropic|arctic|desert|seagull|plane|water|horse"),
    # Aircraft heard from outside: helicopters and jets.
    Source("searchandrescue-data", "train", ("usr/share/games/searchandrescue/sounds/*.wav",),
           keep=r"engine_outside"),
    Source("supertuxkart-data", "train", ("usr/share/games/supertuxkart/data/sfx/*.ogg",
                                          "usr/share/games/supertuxkart/data/tracks/*/*.ogg"),
           keep=r"airplane|birds|^rain|river|thunder|waterfall|cow|sheep"),
    Source("scorched3d-data", "train", ("usr/share/games/scorched3d/data/globalmods/*/data/wav/*/*.wav",),
           keep=r"bird|cessna|cows|dog|helicopter|moo|thunder|bees"),
    Source("lincity-ng-data", "train", ("usr/share/games/lincity-ng/sounds/*.wav",),
           keep=r"green|farm|parkland"),
    # Czech names: ptak bird, racek gull, les forest, vitr wind, hrom
    # thunder, voda water, krysa rat.
    Source("berusky2-data", "train", ("usr/share/games/berusky2/sound/sound/*.wav",),
           keep=r"ptak|prc|racek|les1|vitr|hrom|voda|frog|crow|swamp|village|krysa"),
    Source("minetest-mod-unified-inventory", "train", ("usr/share/games/minetest/mods/unified_inventory/sounds/*.ogg",),
           keep=r"birds|owl"),
    Source("lugaru-data", "train", ("usr/share/games/lugaru/Sounds/*.ogg",), keep=r"wind|ambient|bark"),
    # Daytime choruses of songbirds, which the held-out day ambiences are full of.
    Source("gnome-shell-pomodoro-data", "train", ("usr/share/gnome-pomodoro/sounds/*.ogg",), keep=r"birds"),
    Source("libreoffice-common", "train", ("usr/lib/libreoffice/share/gallery/sounds/*.wav",),
           keep=r"nature|cow|horse"),
    Source("unknown-horizons", "train", ("usr/share/unknown-horizons/content/audio/sounds/*.ogg",),
           keep=r"sheepfield"),
)

# Names that are never taken: spoken descriptions of a picture, and
# anything named after a kiwi.
SKIP = re.compile(r"_desc|kiwi", re.IGNORECASE)

# The kind of a clip, from the first rule its path matches.
KINDS = (
    ("voice", r"/sounds/words/|/sounds/alpha/|/units/.*(select|ack)"),
    ("engine", r"plane|jet|helicopter|cessna|engine|cars|passing"),
    ("owl", r"owl"),
    ("night", r"night"),
    ("thunder", r"thunder|hrom"),
    ("rain", r"rain"),
    ("wind", r"wind|snowstorm|gust|vitr"),
    ("water", r"river|water|wave|coast|brook|stream|creek|voda"),
    ("insect", r"cricket|insect|cicada|cycada|bees|grasshopper|beetle|bee\b|fly|mosquito|/insects/"),
    ("frog", r"frog|toad|/amphibians/"),
    ("day", r"day|morning|sunny|temperate|tropical"),
    ("bird", r"bird|twitter|hawk|rooster|chicken|crow|duck|goose|eagle|gull|parrot|peacock|pigeon|"
             r"ptak|racek|owl|albatross|booby|emu|flamingo|fowl|hen\b|turkey|swan|crane|/birds/"),
    ("mammal", r"wolf|coyote|dog|cow|calf|cat\b|cattle|boar|moose|stag|deer|bear|horse|foal|pig|sheep|"
               r"goat|camel|elephant|lion|monkey|chimp|/mammals/|/marsupials/|/fauna/"),
    ("human", r"farm|port|trade|campfire|ship|drum|voice"),
)


def kind_of(path):
    p = path.lower()
    for kind, rule in KINDS:
        if re.search(rule, p):
            return kind
    return "other"


@dataclass
class Clip:
    record: dict         # the catalogue entry
    samples: np.ndarray  # float32 at 8 kHz


def _run(cmd, cwd=None):
    got = subprocess.run(cmd, cwd=cwd, capture_output=True, text=True)
    if got.returncode != 0:
        raise RuntimeError(f"{' '.join(cmd)} failed ({got.returncode}): {got.stderr.strip()[-400:]}")
    return got.stdout


def _deb(cache, package):
    """The package's .deb in the cache, fetched if missing."""
    debs = cache / "debs"
    debs.mkdir(parents=True, exist_ok=True)
    found = sorted(debs.glob(f"{package}_*.deb"))
    if not found:
        _run(["apt-get", "download", package], cwd=debs)
        found = sorted(debs.glob(f"{package}_*.deb"))
    if not found:
        raise RuntimeError(f"apt-get download {package} left no .deb in {debs}")
    return found[-1]


def _unpacked(cache, package, deb):
    root = cache / "unpacked" / package
    if not (root / ".complete").exists():
        root.mkdir(parents=True, exist_ok=True)
        _run(["dpkg-deb", "-x", str(deb), str(root)])
        (root / ".complete").write_text("")
    return root


def licence_of(root, package):
    """The licence of the package's files: the License of the copyright
    file's "Files: *" stanza, else every licence it names."""
    path = root / "usr/share/doc" / package / "copyright"
    if not path.exists():
        return "unknown (no copyright file)"
    text = path.read_text(errors="replace")
    names = []
    for stanza in re.split(r"\n\s*\n", text):
        files = re.search(r"^Files:[ \t]*(.+)$", stanza, re.MULTILINE)
        lic = re.search(r"^License:[ \t]*(\S.*)$", stanza, re.MULTILINE)
        if files and lic and files.group(1).strip() == "*":
            return lic.group(1).strip()
        if lic and lic.group(1).strip() not in names:
            names.append(lic.group(1).strip())
    if names:
        return " / ".join(names)
    # An old-style copyright file: the licence named in prose.
    gpl = re.search(r"GNU General Public License,? version (\d)", text)
    if gpl:
        later = re.search(r"any\s+later\s+version", text[gpl.end():gpl.end() + 300])
        return f"GPL-{gpl.group(1)}{'+' if later else ''} (see /usr/share/doc/{package}/copyright)"
    return f"see /usr/share/doc/{package}/copyright"


def to8k_mono(data, rate):
    """float32 mono samples at 8 kHz of decoded audio ([n] or [n, ch])."""
    x = np.asarray(data, np.float64)
    if x.ndim == 2:
        x = x.mean(axis=1)
    if rate != RATE and x.size:
        g = gcd(RATE, int(rate))
        x = resample_poly(x, RATE // g, int(rate) // g)
    return x.astype(np.float32)


def _clip_files(root, source):
    """(path inside the package, bytes) of every clip the source selects."""
    if source.zip_member:
        with zipfile.ZipFile(root / source.zip_member) as z:
            for name in sorted(z.namelist()):
                if any(fnmatch.fnmatchcase(name, p) for p in source.patterns):
                    yield f"{source.zip_member}!{name}", z.read(name)
        return
    for pattern in source.patterns:
        for f in sorted(root.glob(pattern)):
            if f.is_file() and f.suffix.lower() in (".ogg", ".wav", ".flac"):
                yield str(f.relative_to(root)), f.read_bytes()


def _build_package(cache, sources, seen, log):
    """The catalogue records of one package's clips, drawn by all its
    sources (which share the package, its version and its role)."""
    package, role = sources[0].package, sources[0].role
    deb = _deb(cache, package)
    version = _run(["dpkg-deb", "-f", str(deb), "Version"]).strip()
    root = _unpacked(cache, package, deb)
    licence = licence_of(root, package)
    records, arrays = [], {}
    for source in sources:
        for path, blob in _clip_files(root, source):
            name = path.rsplit("/", 1)[-1]
            if SKIP.search(path) or (source.keep and not re.search(source.keep, name, re.IGNORECASE)):
                continue
            digest = hashlib.sha1(blob).hexdigest()
            if digest in seen:  # the same file under several names (game tilesets share sounds)
                continue
            seen.add(digest)
            try:
                data, rate = soundfile.read(io.BytesIO(blob), dtype="float64", always_2d=True)
            except Exception as e:  # a clip that will not decode is left out and named
                log(f"  {package}: {path}: not decoded ({e})")
                continue
            x = to8k_mono(data, rate)
            if x.size < RATE // 2 or not np.any(x):
                continue
            cid = f"{package}:{len(records)}"
            arrays[f"c{len(records)}"] = x
            records.append({"id": cid, "package": package, "version": version, "path": path,
                            "licence": licence, "kind": kind_of(path), "role": role,
                            "seconds": round(x.size / RATE, 3), "source_rate": int(rate), "sha1": digest})
    np.savez(cache / "bank" / f"{package}.npz", **arrays)
    log(f"  {package} {version}: {len(records)} clips, "
        f"{sum(r['seconds'] for r in records) / 60:.1f} min ({role}; {licence})")
    return records


def _sources_key():
    """What the catalogue was built from: a change of sources or kinds
    rebuilds it."""
    return json.dumps({"sources": [repr(s) for s in SOURCES], "kinds": KINDS, "skip": SKIP.pattern})


def fetch(cache, log=print):
    """Fetch, unpack and decode every source not yet in the cache; the
    catalogue (a list of records)."""
    cache = pathlib.Path(cache)
    (cache / "bank").mkdir(parents=True, exist_ok=True)
    cat_path = cache / "bank" / CATALOGUE
    key_path = cache / "bank" / "sources.json"
    if cat_path.exists() and key_path.exists() and key_path.read_text() == _sources_key():
        return json.loads(cat_path.read_text())
    log(f"real-sound bank in {cache}:")
    catalogue, seen = [], set()
    # Held-out packages first: a file that a training package holds too
    # then stays held out, and never reaches training.
    packages = list(dict.fromkeys(s.package for s in SOURCES))
    held = {s.package for s in SOURCES if s.role == "heldout"}
    for package in sorted(packages, key=lambda p: p not in held):
        catalogue += _build_package(cache, [s for s in SOURCES if s.package == package], seen, log)
    tmp = cat_path.with_suffix(".tmp")
    tmp.write_text(json.dumps(catalogue, indent=1))
    tmp.replace(cat_path)
    key_path.write_text(_sources_key())
    return catalogue


def load(cache, role):
    """The clips of one role ("train" or "heldout"), fetched if needed."""
    cache = pathlib.Path(cache)
    catalogue = fetch(cache)
    out = []
    for package in dict.fromkeys(r["package"] for r in catalogue if r["role"] == role):
        records = [r for r in catalogue if r["package"] == package]
        with np.load(cache / "bank" / f"{package}.npz") as z:
            out += [Clip(rec, z[f"c{k}"]) for k, rec in enumerate(records)]
    return out


P_BACKGROUND = 0.45       # share of generated clips that get a real background under them
P_EVENTS = 0.5            # share of them that get real sound events
EVENTS_PER_MINUTE = 6.0
# Share of events that are spoken voices: there are more voice clips than
# all the others, and a night holds far fewer voices than birds.
VOICE_SHARE = 0.15
# Share of the events in a clip with calls that are kept off the calls:
# a real sound over a call still teaches the network that the mixture is
# kiwi, and too much of that teaches it that birds are.
P_OFF_CALLS = 0.75
EVENT_DB = (-8.0, 16.0)     # events' level against what lies under them


def rms(x):
    return float(np.sqrt(np.mean(x * x))) if x.size else 0.0


def _at_rate(x, rate):
    if rate == RATE:
        return x
    g = gcd(RATE, int(rate))
    return resample_poly(x, int(rate) // g, RATE // g)


def pitch_shifted(x, factor):
    """x (at the bank's rate) with every frequency multiplied by about
    `factor` and every duration divided by it: a sound the bank does not
    hold, from one it does."""
    ratio = Fraction(1 / factor).limit_denominator(31)
    return x if ratio == 1 else resample_poly(x, ratio.numerator, ratio.denominator)


def _factor(rng, pitch):
    return float(np.exp(rng.uniform(np.log(pitch[0]), np.log(pitch[1]))))


def overlaps(a, b, spans):
    return any(a < e and s < b for s, e in spans)


def mix_into(x, rate, rng, bank, real_only=False, calls=(), background_db=None, event_db=EVENT_DB,
             event_pitch=None, background_pitch=None):
    """x (mono, at `rate`) with real sounds from the bank: a real background
    under it and real events (birds, owls, frogs, insects, mammals,
    weather) at random times, all kiwi-free; and [(start s, end s, kind)]
    of the events. A clip of real sounds alone keeps x only as a faint
    floor: its background stands 5-25 dB over it. Most events are kept
    off `calls` ([(start s, end s)]) where there is room. background_db
    (low, high), if given, puts a background under x always, at a level
    in that range against x's. event_db (low, high) is the range of the
    events' levels against what lies under them. event_pitch and
    background_pitch (low, high), if given, shift each event's (but a
    voice's) or the background's pitch by a factor drawn in that range."""
    n = len(x)
    x = np.asarray(x, np.float64).copy()
    ref = rms(x) or 1e-4
    placed = []
    if real_only or background_db is not None or rng.uniform() < P_BACKGROUND:
        f = _factor(rng, background_pitch) if background_pitch else 1.0
        bg = bank.background(rng, int(np.ceil(n * RATE / rate * f)) + 1)
        bg = _at_rate(pitch_shifted(bg, f), rate)[:n]
        level = rng.uniform(5, 25) if real_only else rng.uniform(*(background_db or (-12, 6)))
        x[:len(bg)] += bg * (ref / (rms(bg) or 1.0)) * 10 ** (level / 20)
        ref = rms(x) or ref
    if real_only or rng.uniform() < P_EVENTS:
        for _ in range(rng.poisson(EVENTS_PER_MINUTE * n / rate / 60) + (1 if real_only else 0)):
            ev, kind = bank.event(rng)
            if event_pitch and kind != "voice":  # a voice shifted is no voice a recorder hears
                ev = pitch_shifted(ev, _factor(rng, event_pitch))
            ev = _at_rate(ev, rate)[:n]
            at = int(rng.integers(0, n - len(ev) + 1))
            if calls and rng.uniform() < P_OFF_CALLS:
                for _ in range(8):  # a few draws; a clip full of calls keeps the last
                    if not overlaps(at / rate, (at + len(ev)) / rate, calls):
                        break
                    at = int(rng.integers(0, n - len(ev) + 1))
            x[at:at + len(ev)] += ev * (ref / (rms(ev) or 1.0)) * 10 ** (rng.uniform(*event_db) / 20)
            placed.append((at / rate, (at + len(ev)) / rate, kind))
    return x, placed


class Bank:
    """Real clips drawn for training: backgrounds (long clips, looped and
    cut) and events (short clips, or a stretch of a long one)."""

    def __init__(self, clips):
        self.clips = list(clips)
        self.backgrounds = [c for c in self.clips if c.record["seconds"] >= BACKGROUND_MIN_S]
        self.voices = [c for c in self.clips if c.record["kind"] == "voice"]
        self.sounds = [c for c in self.clips if c.record["kind"] != "voice"]

    def __bool__(self):
        return bool(self.clips)

    def background(self, rng, n):
        """n samples of a real background, looped from a random point."""
        c = self.backgrounds[int(rng.integers(len(self.backgrounds)))].samples
        reps = int(np.ceil((n + c.size) / c.size))
        start = int(rng.integers(0, c.size))
        return np.tile(c, reps)[start:start + n].astype(np.float64)

    def event(self, rng, longest_s=6.0):
        """(samples, kind) of one real sound event."""
        group = self.voices if self.voices and (not self.sounds or rng.uniform() < VOICE_SHARE) else self.sounds
        c = group[int(rng.integers(len(group)))]
        x = c.samples
        most = int(longest_s * RATE)
        if x.size > most:
            length = int(rng.uniform(1.0, longest_s) * RATE)
            a = int(rng.integers(0, x.size - length))
            x = x[a:a + length]
        return x.astype(np.float64), c.record["kind"]

"""Fails when an object built for AVX2 defines a weak symbol outside its
package's namespace avx2.

A weak definition (an inline function, a template instance, an inline
variable) is one of many copies the linker chooses from. If a file built
with -mavx2 holds such a copy of something the plain code also uses, the
linker may keep the AVX2 copy for the whole program, and the plain path then
dies on a processor without AVX2. Keeping every definition of those files
in vorn::<package>::avx2 makes their copies distinct from all others.

Usage: avx2_symbols.py OBJECT... (arguments may also be ;-separated lists)
"""
import re
import subprocess
import sys

# nm's types for defined weak symbols: weak (W), weak object (V) and GNU
# unique (u, e.g. a static local of an inline function).
WEAK = set("WVu")

# Not code: the compiler's pointer to the C++ runtime's exception
# personality routine, the same bytes in every object that has unwind
# tables.
ALLOWED = {"DW.ref.__gxx_personality_v0"}

# Prefixes of special names around an entity: guard variable (GV), virtual
# table, typeinfo and its name (TV, TI, TS), thread-local helpers (TH, TW),
# and a local entity of a function (Z).
_LEAD = re.compile(r"_Z(?:GV|T[VISHW])?Z?N[rVKRO]*")


def in_avx2_namespace(mangled):
    """Whether the mangled name is of an entity in vorn::<package>::avx2."""
    m = _LEAD.match(mangled)
    if not m:
        return False
    rest = mangled[m.end():]
    parts = []
    while len(parts) < 3:
        n = re.match(r"\d+", rest)
        if not n:
            return False
        length = int(n.group(0))
        rest = rest[n.end():]
        parts.append(rest[:length])
        rest = rest[length:]
    return parts[0] == "vorn" and parts[2] == "avx2"


def defined_symbols(path):
    """(type, mangled name) of every symbol the object defines."""
    out = subprocess.run(["nm", "--defined-only", "-P", path], check=True,
                         capture_output=True, text=True).stdout
    symbols = []
    for line in out.splitlines():
        fields = line.split()
        if len(fields) >= 2:
            symbols.append((fields[1], fields[0]))
    return symbols


def demangle(names):
    if not names:
        return []
    out = subprocess.run(["c++filt"], input="\n".join(names) + "\n", check=True,
                         capture_output=True, text=True).stdout
    return out.splitlines()


def main(argv):
    objects = [p for arg in argv for p in arg.split(";") if p]
    if not objects:
        print("no AVX2 objects given")
        return 1
    failed = False
    for path in objects:
        symbols = defined_symbols(path)
        own = [name for kind, name in symbols if kind.isupper() and in_avx2_namespace(name)]
        if not own:
            print(f"{path}: defines nothing in a namespace avx2")
            failed = True
        stray = [name for kind, name in symbols
                 if kind in WEAK and name not in ALLOWED and not in_avx2_namespace(name)]
        for name, text in zip(stray, demangle(stray)):
            print(f"{path}: weak symbol outside the namespace avx2: {text} ({name})")
            failed = True
    if not failed:
        print(f"{len(objects)} objects: every weak symbol is in a namespace avx2")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

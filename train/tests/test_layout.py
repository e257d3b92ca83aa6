"""The import structure of train/, read from the sources: imports run one
way through the layers (generators, replica, data, evaluation, learning,
then the commands at the top of train/), with no cycle, no import inside a
function or class, no dynamic import, no sys.path edit and no private name
of another module. The tests themselves are outside the graph."""
import ast
import pathlib

TRAIN = pathlib.Path(__file__).resolve().parent.parent
LAYERS = ("generators", "replica", "data", "evaluation", "learning")
COMMANDS = len(LAYERS)


def module_name(path, root=TRAIN):
    rel = path.relative_to(root.parent).with_suffix("")
    parts = list(rel.parts)
    if parts[-1] == "__init__":
        parts.pop()
    return ".".join(parts)


def sources(root=TRAIN):
    """{module name: parsed tree} of every module under root but its tests."""
    out = {}
    for path in sorted(root.rglob("*.py")):
        if "tests" in path.relative_to(root).parts:
            continue
        out[module_name(path, root)] = (path, ast.parse(path.read_text(), str(path)))
    return out


def layer(module):
    parts = module.split(".")
    if len(parts) == 1:
        return -1  # the package itself
    return LAYERS.index(parts[1]) if parts[1] in LAYERS else COMMANDS


def _absolute(module, is_package, node):
    """The module an ImportFrom names, relative imports resolved."""
    if not node.level:
        return node.module
    base = module.split(".")
    base = base if is_package else base[:-1]
    base = base[:len(base) - (node.level - 1)]
    return ".".join(base + ([node.module] if node.module else []))


def analyse(root=TRAIN):
    """(edges {module: {imported train modules}}, faults [text])."""
    mods = sources(root)
    top = root.name
    edges = {m: set() for m in mods}
    faults = []
    for m, (path, tree) in mods.items():
        is_package = path.name == "__init__.py"
        aliases = {}  # local name -> train module it is bound to
        for node in ast.walk(tree):
            if isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef, ast.ClassDef)):
                for inner in ast.walk(node):
                    if isinstance(inner, (ast.Import, ast.ImportFrom)) and inner is not node:
                        faults.append(f"{m}:{inner.lineno}: import inside {node.name}()")
            if isinstance(node, ast.Import):
                for a in node.names:
                    if a.name == "importlib":
                        faults.append(f"{m}:{node.lineno}: imports dynamically (importlib)")
                    if a.name.split(".")[0] == top:
                        edges[m].add(a.name)
                        if a.asname:
                            aliases[a.asname] = a.name
            elif isinstance(node, ast.ImportFrom):
                src = _absolute(m, is_package, node)
                if src is None or src.split(".")[0] != top:
                    continue
                for a in node.names:
                    target = f"{src}.{a.name}"
                    if target in mods:
                        edges[m].add(target)
                        aliases[a.asname or a.name] = target
                    else:
                        edges[m].add(src)
                        if a.name.startswith("_"):
                            faults.append(f"{m}:{node.lineno}: imports the private name {a.name} of {src}")
            elif isinstance(node, ast.Attribute):
                if isinstance(node.value, ast.Name) and node.value.id == "sys" and node.attr == "path":
                    faults.append(f"{m}:{node.lineno}: uses sys.path")
            elif isinstance(node, ast.Name) and node.id == "__import__":
                faults.append(f"{m}:{node.lineno}: imports dynamically (__import__)")
        for node in ast.walk(tree):
            if (isinstance(node, ast.Attribute) and isinstance(node.value, ast.Name)
                    and node.value.id in aliases and node.attr.startswith("_")
                    and not node.attr.startswith("__")):
                faults.append(f"{m}:{node.lineno}: uses the private name {node.attr} of {aliases[node.value.id]}")
        edges[m].discard(m)
        edges[m] = {e for e in edges[m] if e in mods}
    return edges, faults


def cycles(edges):
    """Every strongly connected group of more than one module (Tarjan)."""
    index, low, stack, on, out = {}, {}, [], set(), []

    def visit(v):
        index[v] = low[v] = len(index)
        stack.append(v)
        on.add(v)
        for w in sorted(edges.get(v, ())):
            if w not in index:
                visit(w)
                low[v] = min(low[v], low[w])
            elif w in on:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            group = []
            while True:
                w = stack.pop()
                on.discard(w)
                group.append(w)
                if w == v:
                    break
            if len(group) > 1:
                out.append(sorted(group))

    for v in sorted(edges):
        if v not in index:
            visit(v)
    return out


def layer_faults(edges):
    out = []
    for m, targets in edges.items():
        for t in sorted(targets):
            if layer(t) > layer(m) or (layer(t) == layer(m) == COMMANDS):
                out.append(f"{m} imports {t}, a layer above it or another command")
    return out


def test_train_has_no_cycle_no_function_level_import_and_no_private_name_across_modules():
    edges, faults = analyse()
    assert len(edges) > 40  # the walk found the package
    assert cycles(edges) == []
    assert faults == []


def test_imports_run_one_way_through_the_layers():
    edges, _ = analyse()
    assert layer_faults(edges) == []
    # Every layer is there and used from above.
    used = {layer(t) for m, ts in edges.items() for t in ts if layer(t) < layer(m)}
    assert set(range(len(LAYERS))) <= used


def test_each_subpackage_says_in_two_lines_what_it_holds():
    for init in sorted(TRAIN.rglob("__init__.py")):
        if "tests" in init.relative_to(TRAIN).parts or init.parent == TRAIN:
            continue
        tree = ast.parse(init.read_text())
        doc = ast.get_docstring(tree)
        assert doc and len(doc.splitlines()) == 2, init
        assert len(tree.body) == 1, f"{init}: holds more than its docstring"


FAULTY = {
    "__init__.py": '"""pkg"""\n',
    "generators/__init__.py": '"""a\nb"""\n',
    "generators/a.py": "from pkg.data import b\n",
    "data/__init__.py": '"""a\nb"""\n',
    "data/b.py": "from pkg.generators import a\n\n\ndef f():\n    import json\n    return a._hidden\n",
    "replica/__init__.py": '"""a\nb"""\n',
    "replica/c.py": "import importlib\nimport sys\nsys.path.insert(0, '.')\nfrom pkg.data.b import _x\n",
    "tool.py": "from pkg.replica import c\n",
    "other.py": "from pkg import tool\n",
}


def test_the_checks_catch_each_kind_of_fault(tmp_path):
    root = tmp_path / "pkg"
    for rel, text in FAULTY.items():
        (root / rel).parent.mkdir(parents=True, exist_ok=True)
        (root / rel).write_text(text)
    edges, faults = analyse(root)
    assert cycles(edges) == [["pkg.data.b", "pkg.generators.a"]]
    text = "\n".join(faults)
    assert "pkg.data.b:5: import inside f()" in text
    assert "uses the private name _hidden of pkg.generators.a" in text
    assert "imports the private name _x of pkg.data.b" in text
    assert "uses sys.path" in text
    assert "imports dynamically (importlib)" in text
    assert "pkg.generators.a imports pkg.data.b, a layer above it or another command" in layer_faults(edges)
    assert "pkg.other imports pkg.tool, a layer above it or another command" in layer_faults(edges)

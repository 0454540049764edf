"""The public surface: documented, and matched by the type stubs."""

import ast
import inspect
import pathlib

import zelto

STUBS = ast.parse(pathlib.Path(zelto.__file__).with_name("__init__.pyi").read_text())


def stub_classes():
    return {node.name: node for node in STUBS.body if isinstance(node, ast.ClassDef)}


def stub_aliases():
    """Older class names the stubs declare as another class (``Monitor = Subscription``)."""
    return {node.targets[0].id: node.value.id for node in STUBS.body
            if isinstance(node, ast.Assign) and isinstance(node.value, ast.Name)}


def public_members(cls):
    return {name for name, _ in inspect.getmembers(cls) if not name.startswith("_")
            and (inspect.isfunction(getattr(cls, name)) or isinstance(inspect.getattr_static(cls, name), property))}


def test_every_public_name_is_documented():
    for name in zelto.__all__:
        item = getattr(zelto, name)
        if inspect.isclass(item):
            assert inspect.getdoc(item), name
            for member in public_members(item):
                assert inspect.getdoc(getattr(item, member)), f"{name}.{member}"


def test_stubs_declare_the_public_api():
    classes = stub_classes()
    aliases = stub_aliases()
    for name in zelto.__all__:
        if inspect.isclass(getattr(zelto, name)):
            assert name in classes or getattr(zelto, aliases.get(name, "")) is getattr(zelto, name), name
    for name in ("Controller", "Subscription", "State", "ArmState", "Loop", "Recording"):
        declared = {node.name for node in classes[name].body if isinstance(node, ast.FunctionDef)
                    and not node.name.startswith("_")}
        assert declared == public_members(getattr(zelto, name)), name


def test_stub_signatures_match_the_module():
    classes = stub_classes()
    for name in ("Controller", "Subscription", "State", "ArmState", "Loop", "Recording"):
        runtime = getattr(zelto, name)
        for node in classes[name].body:
            if not isinstance(node, ast.FunctionDef) or node.name.startswith("_"):
                continue
            if isinstance(inspect.getattr_static(runtime, node.name), property):
                continue
            declared = [a.arg for a in node.args.args + node.args.kwonlyargs]
            actual = [p.name for p in inspect.signature(getattr(runtime, node.name)).parameters.values()
                      if p.kind not in (p.VAR_POSITIONAL, p.VAR_KEYWORD)]
            assert declared == actual, f"{name}.{node.name}"


def test_timeouts_carry_the_library_values():
    # Read from the headers themselves, so a constant bound to the wrong name
    # (or one the extension forgot) shows here.
    include = pathlib.Path(__file__).resolve().parents[2] / "include"
    defined = {}
    for header in ("zelto_timeouts.h", "zelto_reconnect.h"):
        for line in (include / header).read_text().splitlines():
            words = line.split()
            if len(words) == 3 and words[0] == "#define" and words[1].endswith("_MS") and words[2].isdigit():
                defined[words[1][len("ZELTO_"):]] = int(words[2])
    assert {"EMERGENCY_STOP_TIMEOUT_MS", "HAND_TIMEOUT_MS", "STATE_RESUME_MAX_MS"} <= defined.keys()
    for name, value in defined.items():
        assert getattr(zelto.timeouts, name) == value, name
    # The owed-reply bound of every service but the stop's, which is the
    # stop's own time-out: a longer stop leaves the others' bound alone.
    assert zelto.timeouts.OWED_REPLY_LIMIT_MS == zelto.timeouts.ARM_CONTROL_TIMEOUT_MS

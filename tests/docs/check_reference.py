#!/usr/bin/env python3
"""Checks that the built site's reference holds every public name.

The names that exist are taken from the sources, not from a list kept by
hand: for C and C++, every file, struct, class and namespace member that
Doxygen found in the public headers (its XML index), private and protected
members of classes left out; for Python, every name
in ``zelto.__all__`` and every public attribute those classes define.  Each
must be an object of the site's inventory (objects.inv), so that it has an
entry of its own that search and links reach.

    check_reference.py --xml <doxygen xml dir> --site <built site>
"""
import argparse
import inspect
import pathlib
import posixpath
import sys
import xml.etree.ElementTree as ElementTree

from sphinx.util.inventory import InventoryFile

from outcome import report

# Kinds of Doxygen members that are public names.
MEMBER_KINDS = {"function", "define", "typedef", "enum", "enumvalue", "variable"}


def inventory(site):
    with open(site / "objects.inv", "rb") as stream:
        return InventoryFile.load(stream, "", posixpath.join)


def documented(entries, domains):
    names = set()
    for kind, objects in entries.items():
        if kind.split(":")[0] in domains and not kind.endswith("functionParam"):
            names.update(objects)
    return names


def hidden_ids(xml_dir, index):
    """Doxygen ids of private and protected members and nested classes: not
    public names, so not expected in the reference."""
    hidden = set()
    for compound in index.iter("compound"):
        if compound.get("kind") not in ("struct", "class", "union"):
            continue
        definition = ElementTree.parse(xml_dir / f"{compound.get('refid')}.xml").getroot()
        for member in definition.iter("memberdef"):
            if member.get("prot") != "public":
                hidden.add(member.get("id"))
        for inner in definition.iter("innerclass"):
            if inner.get("prot") != "public":
                hidden.add(inner.get("refid"))
    return hidden


def header_names(xml_dir):
    """(qualified name, domain) of every public name in the headers."""
    index = ElementTree.parse(xml_dir / "index.xml").getroot()
    hidden = hidden_ids(xml_dir, index)
    for compound in index.iter("compound"):
        kind, name = compound.get("kind"), compound.findtext("name")
        if compound.get("refid") in hidden:
            continue
        if kind == "file":
            domain = "cpp" if name.endswith(".hpp") else "c"
            for member in compound.iter("member"):
                if member.get("kind") in MEMBER_KINDS:
                    yield member.findtext("name"), domain, member.get("kind")
        elif kind in ("struct", "class", "union", "namespace"):
            domain = "cpp" if "::" in name or kind in ("class", "namespace") else "c"
            separator = "::" if domain == "cpp" else "."
            if kind != "namespace":
                yield name, domain, kind
            for member in compound.iter("member"):
                if member.get("kind") in MEMBER_KINDS and member.get("refid") not in hidden:
                    yield name + separator + member.findtext("name"), domain, member.get("kind")


def enumerator_found(name, names):
    """Doxygen files an enumerator beside its enum ("zelto::client::left"),
    the site under it ("zelto::client::Arm::left", "zelto_arm_t.ZELTO_ARM_LEFT")."""
    for separator in ("::", "."):
        scope, _, short = name.rpartition(separator)
        if short != name:
            break
    return any(n.endswith(separator + short) and n.startswith(scope) for n in names)


def missing_header_names(xml_dir, entries):
    known = {"c": documented(entries, {"c"}), "cpp": documented(entries, {"cpp"})}
    checked, missing = 0, []
    for name, domain, kind in header_names(xml_dir):
        checked += 1
        # Macros are the preprocessor's: Breathe files those of C++ headers
        # in the C domain too.
        names = known["c"] | known["cpp"] if kind == "define" else known[domain]
        found = name in names or (kind == "enumvalue" and enumerator_found(name, names))
        if not found:
            missing.append(f"{domain} {kind} {name}")
    return checked, missing


def python_names():
    import zelto

    public = getattr(zelto, "__all__", None) or [n for n in vars(zelto) if not n.startswith("_")]
    for name in public:
        yield f"zelto.{name}"
        value = getattr(zelto, name)
        # An older name of a class (Monitor for Subscription) needs an entry of
        # its own; its members are those of the class under its own name.
        if inspect.isclass(value) and value.__name__ == name:
            members = set(vars(value)) | set(getattr(value, "__annotations__", {}))
            for member in sorted(members):
                if not member.startswith("_"):
                    yield f"zelto.{name}.{member}"


def missing_python_names(entries):
    known = documented(entries, {"py"})
    names = list(python_names())
    return len(names), [f"py {name}" for name in names if name not in known]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--xml", required=True, type=pathlib.Path)
    parser.add_argument("--site", required=True, type=pathlib.Path)
    args = parser.parse_args()
    entries = inventory(args.site)
    header_count, missing = missing_header_names(args.xml, entries)
    python_count, missing_python = missing_python_names(entries)
    missing += missing_python
    return report([f"not in the reference: {name}" for name in missing],
                  f"all {header_count} public names of the headers and {python_count} of the Python module"
                  " are in the reference")


if __name__ == "__main__":
    sys.exit(main())

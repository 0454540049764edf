"""Sphinx configuration of the zelto_api documentation site.

Built by the `docs` target (or scripts/docs), which passes the Doxygen XML
directory in ZELTO_DOXYGEN_XML and puts the built Python module on
PYTHONPATH.
"""
import os
import pathlib
import sys
import xml.etree.ElementTree as ElementTree

here = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(here / "_ext"))

project = "zelto_api"
author = "the zelto_api developers"
copyright = author
release = os.environ.get("ZELTO_VERSION", "")
version = release

extensions = ["myst_parser", "breathe", "sphinx.ext.autodoc", "command_help"]
source_suffix = {".md": "markdown", ".rst": "restructuredtext"}
root_doc = "index"
exclude_patterns = ["_build", "_ext"]

# Every warning fails the build; nitpicky makes a reference to a name that
# the site does not define one of them.
nitpicky = True
# Names the reference uses but does not define: the C and C++ standard
# library's, cJSON's and the opaque record behind a handle.  The C++ domain
# cannot see the C domain's types and macros; they are in the C reference.
# The namespace zelto holds only the class, which has its own entry.
nitpick_ignore_regex = [
    (r"c:identifier", r"(bool|size_t|u?int(8|16|32|64)_t|cJSON|HandleRecord)"),
    (r"cpp:identifier", r"(std|std::.*|u?int(8|16|32|64)_t|cJSON|size_t|HandleRecord|zelto|zelto_\w+_t|ZELTO_\w+)"),
    # Python's own library: the site is built without network access, so
    # without links into Python's documentation.
    (r"py:(class|func|exc|data|mod|meth|attr|obj)",
     r"(enum|typing|collections|sys|threading|logging|numpy|os|signal|dataclasses|builtins)(\..*)?"),
    (r"py:class", r"(_zelto\..*|zelto\._zelto\..*)"),
]

myst_enable_extensions = ["colon_fence", "deflist"]
myst_heading_anchors = 3

breathe_projects = {"zelto_api": os.environ.get("ZELTO_DOXYGEN_XML", "doxygen-xml-missing")}
breathe_default_project = "zelto_api"
breathe_domain_by_extension = {"h": "c", "hpp": "cpp"}
breathe_default_members = ("members",)
breathe_show_include = True

autodoc_member_order = "bysource"
autodoc_typehints = "signature"
autodoc_default_options = {"members": True, "undoc-members": False, "show-inheritance": True}

html_theme = "sphinx_rtd_theme"
html_title = "zelto_api " + release
html_show_sourcelink = False
html_theme_options = {"navigation_depth": 3, "collapse_navigation": False}
html_static_path = ["_static"]
html_css_files = ["site.css"]

# Public headers that the C and C++ reference pages present by task.  Every
# other header under include/ (an addition to the interface) is added to the
# end of the C reference (.h) or the C++ reference (.hpp, with every namespace
# but zelto itself), so that a new header is never missing from the site.
PRESENTED_HEADERS = {"zelto_api.h", "zelto_api.hpp", "zelto_command_only.h", "zelto_failure.h", "zelto_interrupt.h"}
FURTHER_MARKS = {"<!-- further C headers -->": ".h", "<!-- further C++ headers -->": ".hpp"}


def doxygen_compounds(kind):
    """(name, refid) of Doxygen's compounds of one kind, in its index order."""
    index = ElementTree.parse(pathlib.Path(breathe_projects["zelto_api"]) / "index.xml").getroot()
    return [(c.findtext("name"), c.get("refid")) for c in index.iter("compound") if c.get("kind") == kind]


def further_headers_text(suffix):
    include = here.parent / "include"
    headers = sorted(p for p in include.rglob("*" + suffix) if str(p.relative_to(include)) not in PRESENTED_HEADERS)
    file_ids = dict(doxygen_compounds("file"))
    text = ""
    for header in headers:
        # The label lets the headers' own mentions of the file link here.
        path = header.relative_to(include)
        text += f"\n({file_ids[header.name]})=\n## {path}\n\n"
        if suffix == ".h":
            text += f"```{{doxygenfile}} {path}\n```\n"
        else:
            text += f"```{{doxygenfile}} {path}\n:sections: briefdescription detaileddescription\n```\n"
    if suffix == ".hpp":
        for namespace, _ in doxygen_compounds("namespace"):
            if namespace != "zelto" and namespace.count("::") == 1:
                text += f"\n## Namespace {namespace}\n\n```{{doxygennamespace}} {namespace}\n:members:\n```\n"
    return text


def further_headers(app, docname, source):
    for mark, suffix in FURTHER_MARKS.items():
        if mark in source[0]:
            source[0] = source[0].replace(mark, further_headers_text(suffix))


# Where the landing page sends each kind of reader: the first-steps page of
# the interface where there is one (the guide pages arrive with the parts
# they describe), else its reference.
START_WITH_MARK = "<!-- start-with table -->"
START_WITH = [
    ("C", "`libzelto_api`, `zelto_api.h`", ["guide/c"]),
    ("C++, the class", "`libzelto_api_object`, `zelto_api.hpp`", ["guide/cpp-class"]),
    ("C++, the client layer", "`zelto/client.hpp`", ["guide/cpp-client"]),
    ("Python", "the module `zelto`", ["guide/python", "reference/python"]),
]


def start_with_table(app, docname, source):
    if START_WITH_MARK not in source[0]:
        return
    rows = ["| you write | you use | start with |", "|---|---|---|"]
    for language, uses, pages in START_WITH:
        page = next((p for p in pages if (here / f"{p}.md").exists()), None)
        if page is not None:
            rows.append(f"| {language} | {uses} | {{doc}}`{page}` |")
    source[0] = source[0].replace(START_WITH_MARK, "\n".join(rows) + "\n")


def enum_signature(app, what, name, obj, options, signature, return_annotation):
    """An enum is not constructed by the user: show no constructor signature."""
    import enum

    if what == "class" and isinstance(obj, type) and issubclass(obj, enum.Enum):
        return "", None
    return None


def setup(app):
    app.connect("source-read", further_headers)
    app.connect("source-read", start_with_table)
    app.connect("autodoc-process-signature", enum_signature)

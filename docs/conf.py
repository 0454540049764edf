"""Sphinx configuration of the zelto_api documentation site.

Built by the `docs` target (or scripts/docs), which passes the Doxygen XML
directory in ZELTO_DOXYGEN_XML and puts the built Python module on
PYTHONPATH.
"""
import os
import pathlib
import sys

here = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(here / "_ext"))

project = "zelto_api"
author = "the zelto_api developers"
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
# cannot see the C domain's types; they are in the C reference.
nitpick_ignore_regex = [
    (r"c:identifier", r"(bool|size_t|u?int(8|16|32|64)_t|cJSON|HandleRecord)"),
    (r"cpp:identifier", r"(std|std::.*|u?int(8|16|32|64)_t|cJSON|size_t|HandleRecord|zelto_\w+_t)"),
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

# Public headers that the C and C++ reference pages present by task; any other
# header under include/ is shown whole at the end of the C reference, so that
# a new header is never missing from the site.
PRESENTED_HEADERS = {"zelto_api.h", "zelto_api.hpp"}
FURTHER_HEADERS_MARK = "<!-- further headers -->"


def further_headers(app, docname, source):
    if FURTHER_HEADERS_MARK not in source[0]:
        return
    headers = sorted(p.name for p in (here.parent / "include").glob("*.h*") if p.name not in PRESENTED_HEADERS)
    text = "".join(f"\n## {name}\n\n```{{doxygenfile}} {name}\n```\n" for name in headers)
    source[0] = source[0].replace(FURTHER_HEADERS_MARK, text)


def enum_signature(app, what, name, obj, options, signature, return_annotation):
    """An enum is not constructed by the user: show no constructor signature."""
    import enum

    if what == "class" and isinstance(obj, type) and issubclass(obj, enum.Enum):
        return "", None
    return None


def setup(app):
    app.connect("source-read", further_headers)
    app.connect("autodoc-process-signature", enum_signature)

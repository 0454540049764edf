"""The directive ``command-help``: the --help text of a built program.

    ```{command-help} zelto-cli move-joint
    ```

runs ``zelto-cli move-joint --help`` and shows what it prints, so the pages never
disagree with the programs.  The programs' paths come from the environment
(ZELTO_CLI, ZELTO_SIM), which the `docs` target sets; a program that is
missing or fails stops the build.
"""
import os
import subprocess

from docutils import nodes
from sphinx.errors import ExtensionError
from sphinx.util.docutils import SphinxDirective

PROGRAMS = {"zelto-cli": "ZELTO_CLI", "zelto-sim": "ZELTO_SIM"}


class CommandHelp(SphinxDirective):
    required_arguments = 1
    optional_arguments = 8
    has_content = False

    def run(self):
        program, *words = self.arguments
        if program not in PROGRAMS:
            raise self.error(f"command-help: unknown program {program!r}")
        path = os.environ.get(PROGRAMS[program])
        if not path:
            raise ExtensionError(f"command-help: {PROGRAMS[program]} is not set (build the site with the docs target)")
        # argv[0] is the bare name, so that usage lines read as a user types them.
        result = subprocess.run([program, *words, "--help"], executable=path, capture_output=True, text=True,
                                timeout=30)
        if result.returncode != 0:
            raise ExtensionError(f"command-help: {program} {' '.join(words)} --help exited with {result.returncode}")
        self.env.note_dependency(path)
        text = f"$ {' '.join([program, *words])} --help\n{result.stdout.rstrip()}"
        block = nodes.literal_block(text, text)
        block["language"] = "text"
        # Their long lines (a footer is one paragraph) wrap: see site.css.
        block["classes"].append("command-help")
        return [block]


def setup(app):
    app.add_directive("command-help", CommandHelp)
    return {"parallel_read_safe": True, "parallel_write_safe": True}

#!/usr/bin/env python3
"""Opens the built documentation site in headless Chromium, as a reader
would, and checks what the browser renders (the DOM after the page's scripts
have run, not the HTML files):

- the landing page shows its title and heading;
- the Python reference shows its title and the module's classes, rendered
  as Python objects rather than as directive text;
- the search page, given "emergency", lists results, among them the
  emergency-stop calls of every reference.

No network: file:// pages only, and a host resolver that resolves nothing.

    browser_check.py --site build/docs/site [--screenshots DIR] [--chromium PATH]

Exits 77 (a skip) when there is no Chromium.
"""
import argparse
import html
import os
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile

from outcome import report

SKIP = 77


def chromium_command(chromium, profile):
    command = [
        chromium, "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
        "--disable-background-networking", "--disable-component-update", "--disable-sync",
        "--host-resolver-rules=MAP * ~NOTFOUND", f"--user-data-dir={profile}",
        "--window-size=1280,1400", "--hide-scrollbars",
    ]
    if os.geteuid() == 0:
        command.append("--no-sandbox")  # Chromium refuses to run as root with its sandbox
    return command


def render(base, url, extra=()):
    """The DOM of url once its scripts have run (virtual time: no real wait)."""
    result = subprocess.run([*base, "--virtual-time-budget=10000", *extra, "--dump-dom", url],
                            capture_output=True, text=True, timeout=90)
    if result.returncode != 0:
        raise RuntimeError(f"chromium exited with {result.returncode} for {url}: {result.stderr[-2000:]}")
    return result.stdout


def screenshot(base, url, path):
    subprocess.run([*base, "--virtual-time-budget=10000", f"--screenshot={path}", url],
                   capture_output=True, timeout=90, check=True)


def text_of(fragment):
    """The visible text, without the permalink anchors beside headings."""
    fragment = re.sub(r'<a class="headerlink".*?</a>', "", fragment, flags=re.S)
    return html.unescape(re.sub(r"<[^>]+>", "", fragment)).strip()


def first(pattern, dom):
    match = re.search(pattern, dom, re.S)
    return text_of(match.group(1)) if match else None


def check_page(dom, title, heading):
    failures = []
    shown_title = first(r"<title>(.*?)</title>", dom)
    if not shown_title or not shown_title.startswith(title):
        failures.append(f"title is {shown_title!r}, expected it to start with {title!r}")
    shown_heading = first(r"<h1[^>]*>(.*?)</h1>", dom)
    if shown_heading != heading:
        failures.append(f"first heading is {shown_heading!r}, expected {heading!r}")
    return failures


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--site", required=True, type=pathlib.Path)
    parser.add_argument("--screenshots", type=pathlib.Path, help="also save a PNG of each page here")
    parser.add_argument("--chromium", default="/usr/bin/chromium")
    args = parser.parse_args()

    chromium = shutil.which(args.chromium)
    if not chromium:
        print(f"SKIP: no Chromium at {args.chromium} (Debian package chromium)")
        return SKIP
    site = args.site.resolve()
    pages = {
        "landing": (site / "index.html").as_uri(),
        "python": (site / "reference" / "python.html").as_uri(),
        "search": (site / "search.html").as_uri() + "?q=emergency",
    }
    failures = []
    with tempfile.TemporaryDirectory(prefix="zelto-docs-chromium-") as profile:
        base = chromium_command(chromium, profile)

        landing = render(base, pages["landing"])
        failures += [f"landing page: {f}" for f in check_page(landing, "zelto_api", "zelto_api")]
        if "The first minute, with the simulator" not in text_of(landing):
            failures.append("landing page: no section 'The first minute, with the simulator'")

        python = render(base, pages["python"])
        failures += [f"Python reference: {f}" for f in check_page(python, "Python reference", "Python reference")]
        for name in ("zelto.Controller", "zelto.ZeltoError", "zelto.Arm"):
            if not re.search(rf'<dt class="sig sig-object py" id="{re.escape(name)}"', python):
                failures.append(f"Python reference: {name} is not rendered as a Python object")
        if ".. py:" in python or ".. automodule" in python:
            failures.append("Python reference: shows directive text instead of rendering it")

        search = render(base, pages["search"])
        results = re.findall(r'<li><a href="([^"]+)"[^>]*>(.*?)</a>', search.split('<ul class="search">', 1)[-1]) \
            if '<ul class="search">' in search else []
        if not results:
            failures.append("search for 'emergency': no results listed")
        found = {text_of(label) for _, label in results}
        for wanted in ("zelto_emergency_stop", "zelto::ZeltoApi::zelto_emergency_stop"):
            if wanted not in found:
                failures.append(f"search for 'emergency': {wanted} not among the results {sorted(found)[:12]}")

    if args.screenshots:
        # A profile of their own: the search above left its terms behind,
        # which the site would highlight on every page.
        args.screenshots.mkdir(parents=True, exist_ok=True)
        with tempfile.TemporaryDirectory(prefix="zelto-docs-chromium-") as profile:
            for name, url in pages.items():
                screenshot(chromium_command(chromium, profile), url, args.screenshots / f"{name}.png")

    return report(failures, f"landing page, Python reference and search ({len(results)} results for 'emergency') render")


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""Fails when a library's link line and its includes disagree.

Every library of the project names, in its target_link_libraries, exactly the project
libraries whose headers its own files include: one it includes but does not name would
reach it only through another library's line (and break when that line changes); one it
names but does not include only drags that library, and what that links, into every
program above it. Libraries that name one another in a circle are refused too: static
libraries allow a cycle that the layering forbids.

A file belongs to the library whose sources list it; a header nobody lists belongs to the
library that lists the .cpp of the same name beside it, else to the one library with sources
in its folder. Includes are the quoted ones ("dir/File.h"), resolved from the source root
(or against generated sources, which lie in the build tree). Programs and test binaries are
not checked: they are not linked into anything.

Usage: check-links.py <link manifest> [source root]
The manifest is what the configure wrote (gardelin_write_link_manifest in CMakeLists.txt):
"target <name> <type>", "source <name> <file>", "link <name> <library>" lines, files relative
to the source root where they lie under it. Prints one line per offence and exits 1 when
there is any.
"""
import os
import re
import sys
from collections import defaultdict

LIBRARY_TYPES = {"STATIC_LIBRARY", "INTERFACE_LIBRARY"}
HEADER_SUFFIXES = (".h", ".hpp", ".inc")
INCLUDE = re.compile(r'^[ \t]*#[ \t]*include[ \t]*"([^"]+)"')


def read_manifest(path):
    types, sources, links = {}, defaultdict(list), defaultdict(list)
    with open(path, encoding="utf-8") as manifest:
        for number, line in enumerate(manifest, 1):
            fields = line.split(" ", 2)
            if len(fields) != 3 or fields[0] not in ("target", "source", "link"):
                raise SystemExit(f"check-links: {path}:{number}: not a manifest line: {line!r}")
            kind, name, value = fields[0], fields[1], fields[2].rstrip("\n")
            if kind == "target":
                types[name] = value
            elif kind == "source":
                sources[name].append(os.path.normpath(value))
            else:
                links[name].append(value)
    return types, sources, links


class Ownership:
    """Which library a file of the tree belongs to."""

    def __init__(self, root, libraries, sources):
        self.root = root
        self.listed = {}
        self.generated = {}
        self.by_folder = defaultdict(set)
        for library in libraries:
            for source in sources[library]:
                self.listed.setdefault(source, library)
                if os.path.isabs(source):
                    self.generated[source] = library
                else:
                    self.by_folder[os.path.dirname(source)].add(library)

    def owner(self, path):
        if path in self.listed:
            return self.listed[path]
        stem, suffix = os.path.splitext(path)
        if suffix in HEADER_SUFFIXES and stem + ".cpp" in self.listed:
            return self.listed[stem + ".cpp"]
        folder_libraries = self.by_folder.get(os.path.dirname(path), set())
        if len(folder_libraries) == 1:
            return next(iter(folder_libraries))
        return None

    def resolve(self, include, including):
        """The included file as a manifest path, or None for a file outside the project."""
        for candidate in (include, os.path.join(os.path.dirname(including), include)):
            candidate = os.path.normpath(candidate)
            if not candidate.startswith("..") and os.path.isfile(os.path.join(self.root, candidate)):
                return candidate
        for source in self.generated:
            if source.endswith("/" + include):
                return source
        return None

    def headers_of(self, library):
        """The unlisted headers in the library's folders that belong to it."""
        for folder, folder_libraries in self.by_folder.items():
            if library not in folder_libraries:
                continue
            try:
                names = sorted(os.listdir(os.path.join(self.root, folder)))
            except FileNotFoundError:
                continue
            for name in names:
                path = os.path.normpath(os.path.join(folder, name))
                if (name.endswith(HEADER_SUFFIXES) and path not in self.listed
                        and self.owner(path) == library):
                    yield path


def includes_of(root, path):
    try:
        with open(os.path.join(root, path), encoding="utf-8", errors="replace") as source:
            for number, line in enumerate(source, 1):
                match = INCLUDE.match(line)
                if match:
                    yield number, match.group(1)
    except FileNotFoundError:
        return


def find_cycles(libraries, named):
    """Each cycle of the libraries' named links once, as a list of names."""
    cycles, state, stack = [], {}, []

    def visit(library):
        state[library] = "open"
        stack.append(library)
        for other in sorted(named[library]):
            if state.get(other) == "open":
                cycles.append(stack[stack.index(other):] + [other])
            elif other not in state:
                visit(other)
        stack.pop()
        state[library] = "done"

    for library in sorted(libraries):
        if library not in state:
            visit(library)
    return cycles


def main(argv):
    if len(argv) not in (2, 3):
        print(__doc__.strip().split("\n\n")[-1], file=sys.stderr)
        return 2
    manifest = argv[1]
    root = argv[2] if len(argv) == 3 else os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    if not os.path.isfile(manifest):
        print(f"check-links: no link manifest at {manifest} (configure with GARDELIN_TESTS=ON)",
              file=sys.stderr)
        return 2
    types, sources, links = read_manifest(manifest)
    libraries = sorted(name for name, kind in types.items() if kind in LIBRARY_TYPES)
    ownership = Ownership(root, libraries, sources)

    offences = []
    named = {}
    for library in libraries:
        named[library] = {link for link in links[library] if link in types and link != library}
        files = [s for s in sources[library] if not os.path.isabs(s)]
        files += list(ownership.headers_of(library))
        used = {}
        for path in files:
            for number, include in includes_of(root, path):
                target = ownership.resolve(include, path)
                if target is None:
                    continue
                owner = ownership.owner(target)
                if owner is None:
                    if target.endswith(HEADER_SUFFIXES) and not os.path.isabs(target):
                        offences.append(f'{path}:{number}: includes "{include}", which no single '
                                        "library owns (list it in one library's sources)")
                    continue
                if owner != library:
                    used.setdefault(owner, (path, number, include))
        for owner in sorted(set(used) - named[library]):
            path, number, include = used[owner]
            offences.append(f'{path}:{number}: includes "{include}" but {library} does not link {owner}')
        for extra in sorted(named[library] - set(used)):
            offences.append(f"{library} links {extra} but includes none of its headers")

    for cycle in find_cycles(libraries, named):
        offences.append("libraries link one another in a circle: " + " -> ".join(cycle))

    for offence in offences:
        print(offence)
    if offences:
        print(f"check-links: {len(offences)} offence(s)")
        return 1
    print(f"check-links: {len(libraries)} libraries link exactly what they include")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

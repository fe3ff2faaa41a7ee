#!/usr/bin/python3
"""Fails the build when a file includes a header its own target does not link.

Includes are written from the repository root, so the compiler alone cannot
stop a component from including a header of a component above it or beside
it. CMake writes the manifest (cmake/QuillmarHelpers.cmake): for each target
its files, its PUBLIC and PRIVATE links, and for each third-party target the
header prefixes it provides. Every file of a target is followed through the
repository headers it reaches; each header reached must belong to the target
itself, to a target it links, or to a PUBLIC link of one of those (and so on),
and each third-party header reached must come from such a target too. So a
PRIVATE link of a component does not leak through its headers to its users.

  check_includes.py MANIFEST [STAMP]
Prints one line per violation and exits 1, or writes STAMP and exits 0.
"""
import json
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]', re.M)


class Manifest:
    def __init__(self, data):
        self.source_dir = data["source_dir"]
        self.generated_dir = data["generated_dir"]
        self.targets = data["targets"]
        self.third_party = data.get("third_party", {})
        self.owner = {}
        self.errors = []
        for name, target in self.targets.items():
            for f in target["files"]:
                rel = f[:-3] if f.endswith(".hpp.in") else f
                if rel in self.owner and self.owner[rel] != name:
                    self.errors.append(f"{rel}: listed by both {self.owner[rel]} and {name}")
                self.owner[rel] = name
        self._public = {}

    def public_closure(self, name):
        """`name` and everything its PUBLIC links hand on to its users."""
        if name in self._public:
            return self._public[name]
        self._public[name] = {name}
        out = {name}
        for dep in self.targets.get(name, {}).get("public", []):
            out |= self.public_closure(dep)
        self._public[name] = out
        return out

    def allowed(self, name):
        target = self.targets[name]
        out = {name}
        for dep in target.get("public", []) + target.get("private", []):
            out |= self.public_closure(dep)
        return out

    def third_party_owners(self, header):
        """The targets that may provide <header>; None for any other header."""
        best = None
        for prefix, owners in self.third_party.items():
            if header == prefix or (prefix.endswith("/") and header.startswith(prefix)):
                if best is None or len(prefix) > len(best[0]):
                    best = (prefix, owners)
        return None if best is None else set(best[1])


def resolve(manifest, including, name):
    """The repository-relative path of a quoted include, or None."""
    for base in (manifest.source_dir, manifest.generated_dir):
        if os.path.isfile(os.path.join(base, name)):
            return os.path.normpath(name)
    local = os.path.normpath(os.path.join(os.path.dirname(including), name))
    if os.path.isfile(os.path.join(manifest.source_dir, local)):
        return local
    return None


def read_includes(manifest, rel, cache):
    if rel in cache:
        return cache[rel]
    text = None
    for base, suffix in ((manifest.source_dir, ""), (manifest.source_dir, ".in"), (manifest.generated_dir, "")):
        path = os.path.join(base, rel + suffix)
        if os.path.isfile(path):
            with open(path, encoding="utf-8", errors="replace") as f:
                text = f.read()
            break
    found = [] if text is None else INCLUDE.findall(text)
    cache[rel] = found
    return found


def check(manifest):
    errors = list(manifest.errors)
    reported = set()
    cache = {}

    def report(name, chain, shown, message):
        if (name, chain[-1], shown) in reported:
            return
        reported.add((name, chain[-1], shown))
        via = " (via " + " -> ".join(chain) + ")" if len(chain) > 1 else ""
        carrier = manifest.owner.get(chain[-1])
        hint = ""
        if carrier and carrier != name:
            hint = f"; if {carrier} links it, make that link PUBLIC: its header hands it on"
        errors.append(f"{chain[-1]}: includes {shown}{message}{via}{hint}")

    for name in sorted(manifest.targets):
        allowed = manifest.allowed(name)
        for root in manifest.targets[name]["files"]:
            root = root[:-3] if root.endswith(".hpp.in") else root
            seen = set()
            todo = [(root, [root])]
            while todo:
                rel, chain = todo.pop()
                if rel in seen:
                    continue
                seen.add(rel)
                for kind, header in read_includes(manifest, rel, cache):
                    if kind == "<":
                        owners = manifest.third_party_owners(header)
                        if owners is not None and not owners & allowed:
                            report(name, chain, f"<{header}>",
                                   f" of {' or '.join(sorted(owners))}, which {name} does not link")
                        continue
                    target_file = resolve(manifest, rel, header)
                    if target_file is None:
                        errors.append(f"{chain[-1]}: includes \"{header}\", which is not in the repository")
                        continue
                    owner = manifest.owner.get(target_file)
                    if owner is None:
                        errors.append(f"{chain[-1]}: includes {target_file}, which no target lists")
                        continue
                    if owner not in allowed:
                        report(name, chain, target_file, f" of {owner}, which {name} does not link")
                        continue
                    todo.append((target_file, chain + [target_file]))
    return sorted(set(errors))


def main(argv):
    if len(argv) < 2:
        print("usage: check_includes.py MANIFEST [STAMP]", file=sys.stderr)
        return 2
    with open(argv[1], encoding="utf-8") as f:
        manifest = Manifest(json.load(f))
    errors = check(manifest)
    for e in errors:
        print("include layering: " + e, file=sys.stderr)
    if errors:
        return 1
    if len(argv) > 2:
        with open(argv[2], "w", encoding="utf-8") as f:
            f.write("ok\n")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

#!/usr/bin/python3
"""Prints each TOML file named on the command line as one JSON line."""
import json
import sys
import tomllib

for path in sys.argv[1:]:
    with open(path, "rb") as f:
        print(json.dumps(tomllib.load(f), sort_keys=True))

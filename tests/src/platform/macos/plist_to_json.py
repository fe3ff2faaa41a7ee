# Reads a property list with the standard library's parser and prints it as
# JSON, keys in document order, so a test can compare structure and values.
import json
import plistlib
import sys

with open(sys.argv[1], "rb") as f:
    data = plistlib.load(f, fmt=plistlib.FMT_XML)
print(json.dumps(data, ensure_ascii=False))

#!/usr/bin/python3 -I
"""Prints what Python's plistlib reads from a property list (or from the XML property list
inside a provisioning profile), as JSON: string values as they are, dates as RFC 3339 in
UTC, arrays as their length. The expected values of the build inspection tests.

Usage: plist_facts.py FILE
"""
import datetime
import json
import plistlib
import sys

data = open(sys.argv[1], 'rb').read()
if not data.startswith(b'bplist') and b'<?xml' in data:
    data = data[data.index(b'<?xml'):data.rindex(b'</plist>') + len(b'</plist>')]
facts = {}
for key, value in plistlib.loads(data).items():
    if isinstance(value, str):
        facts[key] = value
    elif isinstance(value, datetime.datetime):
        facts[key] = value.replace(tzinfo=None).strftime('%Y-%m-%dT%H:%M:%SZ')
    elif isinstance(value, list):
        facts[key] = len(value)
print(json.dumps(facts))

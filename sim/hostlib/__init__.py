"""What the host speaks of the unit: the flag record, the device map, test
packages, the boards' records and command lines.  Scripts and tests put
<checkout>/sim on sys.path and import from here (docs/architecture.md)."""

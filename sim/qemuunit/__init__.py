"""The emulated head unit behind sim/unit/unitemu (docs/emulated-unit.md)."""

"""The virtual head-unit board behind sim/boardsim (docs/virtual-board.md)."""

"""Tests of vorn and its tools, and the helpers they share (audiogen, e2e, fieldkit)."""

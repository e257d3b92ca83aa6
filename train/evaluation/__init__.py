"""Scoring: through the replica and through vorn itself on held-out generated sets, real
audio and reviewed recordings; the breakdowns, the report and its plots, and the demo."""

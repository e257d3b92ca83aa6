"""Scoring on real audio through vorn itself: the held-out packages of the
real-sound bank, and the real kiwi recordings kept for validation only."""

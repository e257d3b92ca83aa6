"""Data from outside the generators: the bank of real sounds taken from
Debian's data packages (realbank), for training and for the held-out check."""

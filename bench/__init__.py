"""The benchmark corpus and the end-to-end and PyTorch comparisons (make bench)."""

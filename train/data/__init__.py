"""What the model learns from and is scored on: annotation files, ground truth and window
labels, rendered and loaded sets, reviewed field recordings, and the bank of real sounds."""

"""The generators of synthetic night recordings with exact ground truth: the
kiwi family that training uses (kiwi/) and the independent contour family (contour/)."""

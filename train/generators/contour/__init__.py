"""The contour family: an independent generator of night soundscapes with
kiwi calls, used only to evaluate models trained on the other family."""

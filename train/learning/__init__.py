"""Training the model: augmentation, training on fixed sets and on clips
rendered on the fly, the build's steps, estimates and progress."""

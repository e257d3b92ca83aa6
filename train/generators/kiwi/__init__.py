"""The kiwi family, the generator the model is trained on: calls, night
sounds, shared signal blocks and whole scenes with their ground truth."""

"""The fuzzers' seed corpus writer."""

"""The tone models of the end-to-end tests and the script that writes them."""

"""What must match vorn's C++ exactly: the front end, the network, the
detection chain, the call head, the model file and its export."""

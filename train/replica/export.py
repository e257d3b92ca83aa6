"""Writing a trained network and call head as a vorn model file."""
from train.replica import modelfile
from train.replica.callhead import RULES
from train.replica.features import EMBEDDED_SPEC
from train.replica.net import OUTPUTS, KiwiNet

NAME = "kiwi-synthetic-v6 (synthetic calls, clean near ones among them, over real non-kiwi sounds, voices and aircraft; no kiwi recordings in training)"
# The filter of the model embedded in vorn. Every other model carries a
# filter of its own, so its labels are never taken for this model's.
FILTER = "kiwi-vorn-v4"


def header(net, head, name=NAME, filter=FILTER, rules=RULES):
    return {
        "name": name, "filter": filter, "dummy": False,
        "spec": dict(EMBEDDED_SPEC),
        "mu": net.mu, "sd": net.sd,
        # The network's own shape, which need not be the embedded one.
        "arch": dict(net.arch),
        "outputs": list(OUTPUTS),
        "rules": dict(rules),
        "call_head": {
            "kiwi": list(head["kiwi"]), "kiwi_b": head["kiwi_b"],
            "female": list(head["female"]), "female_b": head["female_b"],
            "male": list(head["male"]), "male_b": head["male_b"],
            "cut": head["cut"], "duet_at_least": head["duet_at_least"],
        },
    }


def write(path, net, head, name=NAME, filter=FILTER, rules=RULES):
    modelfile.write(path, header(net, head, name, filter, rules), net.tensors())


def load(path):
    """(KiwiNet, call head dict, header) from a model file."""
    hdr, tensors = modelfile.read(path)
    net = KiwiNet(hdr["arch"], hdr["mu"], hdr["sd"])
    net.load_tensors(tensors)
    net.eval()
    return net, hdr.get("call_head"), hdr

import json

import pytest
import torch

from train import average
from train.replica.net import KiwiNet


def _save(tmp_path, name, seed, mu=-6.67, sd=3.73):
    torch.manual_seed(seed)
    path = tmp_path / name
    torch.save(KiwiNet(mu=mu, sd=sd).state_dict(), path)
    (tmp_path / (name + ".json")).write_text(json.dumps({"mu": mu, "sd": sd, "epoch": 2}))
    return str(path)


def test_the_mean_loads_as_a_network_with_the_parents_standardisation(tmp_path):
    a, b = _save(tmp_path, "a.pt", 1), _save(tmp_path, "b.pt", 2)
    out = str(tmp_path / "mean.pt")
    average.main([out, a, b])
    net = KiwiNet(mu=-6.67, sd=3.73)
    net.load_state_dict(torch.load(out))
    sa, sb = torch.load(a), torch.load(b)
    for k, v in net.state_dict().items():
        torch.testing.assert_close(v, (sa[k] + sb[k]) / 2)
    assert json.loads((tmp_path / "mean.pt.json").read_text())["mu"] == -6.67


def test_networks_of_other_standardisations_are_refused(tmp_path, capsys):
    a, b = _save(tmp_path, "a.pt", 1), _save(tmp_path, "b.pt", 2, mu=-9.0)
    with pytest.raises(SystemExit):
        average.main([str(tmp_path / "mean.pt"), a, b])
    assert "different standardisations" in capsys.readouterr().err
    assert not (tmp_path / "mean.pt").exists()

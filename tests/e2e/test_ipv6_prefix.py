"""Many addresses of one IPv6 /64 are one address to the per-address bounds
of the HTTP endpoint and of the game port, while the /64s beside it are
served: the server and its clients run in a network namespace of their own
(see ipv6_prefix.py), since loopback has no second address in a /64."""
import pytest

import ipv6_prefix
from harness import PATIENCE


@pytest.fixture(scope="module")
def namespace():
    reason = ipv6_prefix.namespace_unavailable()
    if reason:
        pytest.skip(reason)


@pytest.mark.hostile
@pytest.mark.parametrize("scenario", sorted(ipv6_prefix.SCENARIOS))
def test_one_slash_64_is_held_to_the_bounds_of_one_address(namespace, tmp_path, scenario):
    status, output = ipv6_prefix.run(scenario, tmp_path, timeout=4 * PATIENCE)
    print(output)
    assert status == 0, output[-12000:]

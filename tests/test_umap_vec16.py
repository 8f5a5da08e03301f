"""The power d^b of the parallel layout's vector lanes (src/umap/vec16.hpp), run through a small
native probe built from the header as the module is built, and checked against float64 numpy."""

import os
import shutil
import subprocess

import numpy as np
import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


@pytest.fixture(scope="module")
def power(tmp_path_factory):
    cxx = shutil.which(os.environ.get("CXX", "c++"))
    if cxx is None:
        pytest.skip("no C++ compiler")
    d = tmp_path_factory.mktemp("vec16")
    exe = str(d / "vec16_probe")
    subprocess.run([cxx, "-std=c++20", "-O2", "-march=native", "-Wall", "-Wextra", "-Werror", "-I",
                    os.path.join(ROOT, "src"), os.path.join(ROOT, "tests", "native", "vec16_probe.cpp"), "-o", exe],
                   check=True)

    def run(x, b):
        x = np.asarray(x, np.float32)
        np.stack([x, np.broadcast_to(np.float32(b), x.shape)], 1).tofile(d / "in.bin")
        proc = subprocess.run([exe, str(d / "in.bin"), str(d / "out.bin")], check=False)
        if proc.returncode == 3:
            pytest.skip("this CPU has no AVX-512: the layout uses its scalar moves")
        assert proc.returncode == 0
        return np.fromfile(d / "out.bin", np.float32)
    return run


def positive_floats():
    rng = np.random.default_rng(0)
    return np.concatenate([
        np.geomspace(1.2e-38, 3e38, 100000),           # the normal range
        rng.uniform(0.0, 10.0, 50000),                 # squared distances of a layout
        1.0 + np.arange(-2000, 2000) * 2.0**-23,       # around 1, where ln x is small
        np.arange(1, 2**23, 211, dtype=np.uint32).view(np.float32),  # subnormals
    ]).astype(np.float32)


@pytest.mark.parametrize("b", [0.5, 0.79, 1.0, 1.3335, 1.93, 3.0])
def test_power_as_accurate_as_exp_of_b_ln_x_in_float32(power, b):
    x = positive_floats()
    got = power(x, b).astype(np.float64)
    b = np.float64(np.float32(b))
    exact = x.astype(np.float64) ** b
    y = np.abs(b * np.log2(x.astype(np.float64)))
    normal = (exact > 1.2e-38) & (exact < 3e38)
    ulps = np.abs(got - exact)[normal] / exact[normal] / 2.0**-23
    # float32 exp(b·ln x) is off by up to 5.3 ulp here, and by about 0.6·|b·log2 x| ulp beyond,
    # where the rounding of the exponent dominates.
    assert ulps[y[normal] <= 10].max() <= 6.0
    assert (ulps / (3.0 + y[normal])).max() <= 0.65
    # Below the normal range the same relative error holds, plus half a subnormal step of rounding.
    tiny = exact <= 1.2e-38
    bound = 0.65 * (3.0 + y[tiny]) * 2.0**-23 * exact[tiny] + 2.0**-150
    assert np.all(np.abs(got[tiny] - exact[tiny]) <= bound)
    assert np.all(np.isinf(got[exact >= 3.5e38]))


def test_power_of_infinity_is_infinite(power):
    assert np.all(np.isposinf(power([np.inf] * 3, 1.5)))

import os
import subprocess
import sys

import pytest

from elm_hsi import _limits


@pytest.mark.parametrize(
    "limit, cores, threads",
    [
        pytest.param(300 << 20, 16, 1, id="below-the-base"),
        pytest.param(_limits.BASE_BYTES, 16, 1, id="the-base"),
        pytest.param(_limits.BASE_BYTES + 3 * _limits.THREAD_BYTES, 16, 4, id="four"),
        pytest.param(1 << 40, 6, 6, id="the-cores-bound"),
    ],
)
def test_threads_that_fit_the_limit(limit, cores, threads):
    assert _limits.threads_that_fit(limit, cores) == threads


def test_the_import_failure_says_why():
    error = _limits.import_failure(2000000000, KeyboardInterrupt())
    assert isinstance(error, ImportError)
    assert "address-space limit of 1907 MiB" in str(error)
    assert "OpenBLAS could not start its threads" in str(error)


def _limited(limit):
    import resource

    def apply():
        resource.setrlimit(resource.RLIMIT_AS, (limit, resource.RLIM_INFINITY))

    return apply


@pytest.mark.parametrize("limit", [2000000000, 700 << 20], ids=["2GB", "700MiB"])
def test_import_and_fit_under_an_address_space_limit_end(limit):
    """The issue's limit and a tight one: the import and a fit finish (the
    BLAS threads bounded), or the import raises an ImportError saying why;
    never a hang (the timeout) or a KeyboardInterrupt."""
    env = {k: v for k, v in os.environ.items() if k not in _limits._VARIABLES}
    script = (
        "import os\n"
        "try:\n"
        "    import elm_hsi\n"
        "except ImportError as e:\n"
        "    print('ImportError', e); raise SystemExit(3)\n"
        "import numpy as np\n"
        "X = np.random.default_rng(0).normal(size=(300, 8)); y = (X[:, 0] > 0).astype(int)\n"
        "elm_hsi.ELMClassifier(n_neurons=20, random_state=0).fit(X, y)\n"
        "print('threads', os.environ['OPENBLAS_NUM_THREADS'])\n"
    )
    done = subprocess.run(
        [sys.executable, "-c", script], env=env, preexec_fn=_limited(limit),
        capture_output=True, text=True, timeout=120,
    )
    if done.returncode == 3:
        assert "address-space limit" in done.stdout, done.stdout
    else:
        assert done.returncode == 0, done.stderr
        assert done.stdout.startswith("threads "), done.stdout

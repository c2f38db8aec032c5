import os

# scikit-learn's array API check runs (with NumPy) only when this is set
# before SciPy is imported.
os.environ.setdefault("SCIPY_ARRAY_API", "1")

import numpy as np
import pytest


def spectra(n, bands=12, classes=3, seed=0, labels=None):
    """n pixels of `classes` classes, each a smooth mean spectrum plus noise."""
    rng = np.random.default_rng(seed)
    grid = np.linspace(0, 1, bands)
    means = np.array([np.sin((c + 1) * np.pi * grid) + c for c in range(classes)])
    y = rng.integers(0, classes, n)
    X = means[y] + 0.3 * rng.standard_normal((n, bands))
    if labels is not None:
        y = np.asarray(labels)[y]
    return X, y


@pytest.fixture
def pixels():
    return spectra(400)


@pytest.fixture
def scene():
    """A (rows, cols, bands) scene of three classes in vertical stripes, its
    ground truth (labels 1 to 3) and a model trained on it."""
    from elm_hsi import ELMClassifier

    rows, cols, bands = 30, 24, 12
    X, y = spectra(rows * cols, bands, seed=1)
    order = np.argsort(y, kind="stable")
    cube = X[order].reshape(rows, cols, bands)
    truth = (y[order] + 1).reshape(rows, cols)
    model = ELMClassifier(n_neurons=40, random_state=3).fit(
        cube.reshape(-1, bands), truth.ravel()
    )
    return cube, truth, model

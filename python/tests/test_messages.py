"""The engine's refusals say what to change in the estimator's own words."""
import numpy as np
import pytest

from elm_hsi import ELMClassifier


def test_a_failed_solve_names_the_estimators_parameters():
    X = np.tile(np.arange(4.0), (40, 1))  # every sample the same: rank 1
    y = np.repeat([1, 2], 20)
    with pytest.raises(ValueError, match=r"use solver='cholesky', or fewer n_neurons") as e:
        ELMClassifier(n_neurons=30, solver="chain", random_state=0).fit(X, y)
    assert "--" not in str(e.value)

import logging

import numpy as np
import pytest
from conftest import spectra
from scipy.special import expit
from sklearn.model_selection import GridSearchCV, cross_val_score
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import StandardScaler
from sklearn.utils.estimator_checks import parametrize_with_checks

from elm_hsi import ELMClassifier


def _expected_failures(estimator):
    # The ridge chosen by leave-one-out: a sample repeated is left out with
    # its copy still in, a sample of weight 2 is left out whole, so the two
    # may choose other ridges (a fixed ridge gives the same weights).
    if estimator.alpha != "auto":
        return {}
    why = "alpha='auto': leave-one-out of a repeated sample differs from that of its weight"
    return {
        "check_sample_weight_equivalence_on_dense_data": why,
        "check_sample_weight_equivalence_on_sparse_data": why,
    }


# Every check runs and passes but for the two above with alpha='auto'
# (nothing skipped). (The chain solver is left out: it takes no sample
# weights, and the checks' tiny sets, fewer samples than neurons, leave its
# Gram matrix singular.)
@parametrize_with_checks(
    [ELMClassifier(), ELMClassifier(alpha=1e-8, scaling="global"), ELMClassifier(multiclass="ovo")],
    expected_failed_checks=_expected_failures,
)
def test_sklearn_check(estimator, check):
    check(estimator)


def numpy_scores(model, X):
    """The network's outputs recomputed from the model's arrays."""
    m = model.model_
    x = (X - m.scale_offset) * m.scale_factor
    h = m.input_weights @ x.T + m.biases[:, None]
    h = {"sigmoid": expit, "sine": np.sin, "tanh": np.tanh}[model.activation](h)
    return (m.output_weights.T @ h).T


@pytest.mark.parametrize("activation", ["sigmoid", "sine", "tanh"])
@pytest.mark.parametrize("scaling", ["band", "global"])
@pytest.mark.parametrize("solver", ["cholesky", "chain"])
def test_scores_follow_the_model_arrays(pixels, activation, scaling, solver):
    X, y = pixels
    model = ELMClassifier(
        n_neurons=30, activation=activation, scaling=scaling, solver=solver, random_state=5
    ).fit(X, y)
    np.testing.assert_allclose(
        model.decision_function(X), numpy_scores(model, X), rtol=1e-9, atol=1e-9
    )
    assert model.score(X, y) > 0.9


def test_one_vs_one_scores_are_the_pairs_votes(pixels, tmp_path):
    import elm_hsi

    X, y = pixels
    model = ELMClassifier(n_neurons=30, multiclass="ovo", random_state=5).fit(X, y)
    k = len(model.classes_)
    pairs = [(a, b) for a in range(k) for b in range(a + 1, k)]
    assert model.model_.output_weights.shape == (30, len(pairs))
    f = numpy_scores(model, X)  # the pairs' outputs, +1 for a, -1 for b
    votes, margin = np.zeros((len(X), k)), np.zeros((len(X), k))
    for p, (a, b) in enumerate(pairs):
        votes[:, a] += f[:, p] > 0
        votes[:, b] += f[:, p] <= 0
        margin[:, a] += f[:, p]
        margin[:, b] -= f[:, p]
    expected = votes + margin / (3 * (np.abs(margin) + 1))
    np.testing.assert_allclose(model.decision_function(X), expected, rtol=1e-9, atol=1e-9)
    np.testing.assert_array_equal(model.predict(X), model.classes_[np.argmax(expected, axis=1)])
    assert model.score(X, y) > 0.9
    model.save(tmp_path / "m.npz")
    loaded = elm_hsi.load(tmp_path / "m.npz")
    assert loaded.multiclass == "ovo" and loaded.get_params()["multiclass"] == "ovo"
    np.testing.assert_array_equal(loaded.predict(X), model.predict(X))


def test_string_labels_are_kept():
    X, y = spectra(300, labels=np.array(["water", "grass", "road"]))
    model = ELMClassifier(n_neurons=30, random_state=0).fit(X, y)
    assert list(model.classes_) == ["grass", "road", "water"]
    assert set(model.predict(X)) <= {"grass", "road", "water"}
    assert model.score(X, y) > 0.9


def test_seed_fixes_the_model(pixels):
    X, y = pixels
    a, b, c = (ELMClassifier(n_neurons=30, random_state=s).fit(X, y) for s in (7, 7, 8))
    np.testing.assert_array_equal(a.model_.input_weights, b.model_.input_weights)
    np.testing.assert_array_equal(a.decision_function(X), b.decision_function(X))
    assert not np.array_equal(a.model_.input_weights, c.model_.input_weights)
    assert a.seed_ == 7


def test_unseeded_fits_differ(pixels):
    X, y = pixels
    a, b = (ELMClassifier(n_neurons=30).fit(X, y) for _ in range(2))
    assert a.seed_ != b.seed_


def test_auto_ridge_is_recorded(pixels):
    X, y = pixels
    model = ELMClassifier(n_neurons=30, alpha="auto", random_state=0).fit(X, y)
    assert model.ridge_ > 0
    assert model.score(X, y) > 0.9


def read_only(X):
    X = X.copy()
    X.setflags(write=False)
    return X


@pytest.mark.parametrize(
    "convert",
    [
        pytest.param(lambda X: X.astype(np.float32), id="float32"),
        pytest.param(np.asfortranarray, id="fortran"),
        pytest.param(lambda X: np.repeat(X, 2, axis=0)[::2], id="strided"),
        pytest.param(read_only, id="read-only"),
        pytest.param(lambda X: X.tolist(), id="list"),
    ],
)
def test_converted_inputs_give_the_same_results(pixels, convert):
    X, y = pixels
    X = X.astype(np.float32).astype(np.float64)  # exact in float32 too
    model = ELMClassifier(n_neurons=30, random_state=0).fit(X, y)
    np.testing.assert_array_equal(model.decision_function(convert(X)), model.decision_function(X))
    again = ELMClassifier(n_neurons=30, random_state=0).fit(convert(X), y)
    np.testing.assert_array_equal(again.decision_function(X), model.decision_function(X))


def test_integer_weights_count_samples_twice(pixels):
    X, y = pixels
    w = np.arange(len(y)) % 3
    # A fixed ridge: the leave-one-out choice treats a repeat otherwise.
    weighted = ELMClassifier(n_neurons=30, alpha=1e-8, random_state=0).fit(X, y, sample_weight=w)
    rep = np.repeat(np.arange(len(y)), w)
    repeated = ELMClassifier(n_neurons=30, alpha=1e-8, random_state=0).fit(X[rep], y[rep])
    np.testing.assert_allclose(
        weighted.decision_function(X), repeated.decision_function(X), rtol=1e-7, atol=1e-9
    )


BAD_INPUTS = {
    "nan": lambda X: np.where(np.arange(X.size).reshape(X.shape) == 5, np.nan, X),
    "inf": lambda X: np.where(np.arange(X.size).reshape(X.shape) == 5, np.inf, X),
    "one-dimensional": lambda X: X[:, 0],
    "empty": lambda X: X[:0],
    "wrong bands": lambda X: X[:, :-1],
}


@pytest.mark.parametrize("bad", BAD_INPUTS.values(), ids=BAD_INPUTS.keys())
@pytest.mark.parametrize("method", ["predict", "decision_function", "predict_proba"])
def test_bad_inputs_raise_value_errors_at_predict(pixels, bad, method):
    X, y = pixels
    model = ELMClassifier(n_neurons=30, random_state=0).fit(X, y)
    with pytest.raises(ValueError):
        getattr(model, method)(bad(X))


@pytest.mark.parametrize(
    "bad", [v for k, v in BAD_INPUTS.items() if k != "wrong bands"],
    ids=[k for k in BAD_INPUTS if k != "wrong bands"],
)
def test_bad_inputs_raise_value_errors_at_fit(pixels, bad):
    X, y = pixels
    with pytest.raises(ValueError):
        ELMClassifier(n_neurons=30).fit(bad(X), y[: len(bad(X))])


def test_model_selection_tools(pixels):
    X, y = pixels
    pipe = make_pipeline(StandardScaler(), ELMClassifier(n_neurons=30, random_state=0))
    assert cross_val_score(pipe, X, y, cv=3).mean() > 0.9
    search = GridSearchCV(
        ELMClassifier(random_state=0), {"n_neurons": [5, 40], "alpha": [1e-6, "auto"]}, cv=3
    ).fit(X, y)
    assert search.best_score_ > 0.9
    assert search.predict(X).shape == y.shape


def test_engine_messages_go_to_logging(pixels, caplog):
    X, y = pixels
    with caplog.at_level(logging.DEBUG, logger="elm_hsi"):
        ELMClassifier(n_neurons=30, alpha="auto", random_state=0).fit(X, y)
    assert any(r.name == "elm_hsi" for r in caplog.records)


def test_uint64_labels_beyond_int64_keep_their_order(tmp_path):
    from conftest import spectra

    import elm_hsi

    labels = np.array([5, 2**63, 2**64 - 1], dtype=np.uint64)
    X, y = spectra(300, labels=labels)
    model = ELMClassifier(n_neurons=30, random_state=0).fit(X, y)
    assert model.score(X, y) > 0.9
    model.save(tmp_path / "m.npz")
    loaded = elm_hsi.load(tmp_path / "m.npz")
    np.testing.assert_array_equal(loaded.classes_, labels)
    np.testing.assert_array_equal(loaded.predict(X), model.predict(X))


def test_a_loaded_model_with_a_64_bit_seed_refits_clones_and_cross_validates(tmp_path):
    from conftest import spectra
    from sklearn.base import clone
    from sklearn.model_selection import cross_val_score

    import elm_hsi

    X, y = spectra(120)
    ELMClassifier(n_neurons=10, random_state=2**64 - 5).fit(X, y).save(tmp_path / "m.npz")
    loaded = elm_hsi.load(tmp_path / "m.npz")
    assert loaded.random_state == 2**64 - 5
    again = clone(loaded).fit(X, y)
    assert again.seed_ == 2**64 - 5
    np.testing.assert_array_equal(again.predict(X), loaded.predict(X))
    assert len(cross_val_score(loaded, X, y, cv=3)) == 3
    with pytest.raises(ValueError, match="random_state"):
        ELMClassifier(random_state=2**64).fit(X, y)

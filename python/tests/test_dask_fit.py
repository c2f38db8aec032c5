"""Training from Dask arrays (sums per chunk, a tree reduction, one solve),
the memory guard and the engine's threads."""

import logging

import numpy as np
import pytest

from conftest import spectra
from elm_hsi import ELMClassifier, _engine

da = pytest.importorskip("dask.array")


def outputs(est, X):
    return _engine.decision_function(est.model_, np.ascontiguousarray(X, dtype=np.float64))


@pytest.mark.parametrize("scaling", ["global", "band"])
@pytest.mark.parametrize("weighted", [False, True])
def test_dask_fit_gives_the_in_memory_model_to_rounding(scaling, weighted):
    X, y = spectra(600, seed=4, labels=["a", "b", "c"])
    w = np.where(np.arange(600) % 7 == 0, 0.0, 1.0 + np.arange(600) % 3) if weighted else None
    params = dict(n_neurons=40, scaling=scaling, alpha=1e-8, random_state=11)  # a fixed ridge
    memory = ELMClassifier(**params).fit(X, y, sample_weight=w)
    lazy = ELMClassifier(**params).fit(
        da.from_array(X, chunks=(70, 6)), da.from_array(y, chunks=50),
        sample_weight=None if w is None else da.from_array(w, chunks=90),
    )
    np.testing.assert_array_equal(lazy.classes_, memory.classes_)
    np.testing.assert_array_equal(lazy.model_.input_weights, memory.model_.input_weights)
    np.testing.assert_allclose(lazy.model_.scale_offset, memory.model_.scale_offset, rtol=1e-12)
    np.testing.assert_allclose(outputs(lazy, X), outputs(memory, X), atol=1e-7)
    np.testing.assert_array_equal(lazy.predict(X), memory.predict(X))


@pytest.mark.parametrize("scaling", ["global", "band"])
def test_dask_fit_on_int16_chunks_converted_a_slice_at_a_time(monkeypatch, scaling):
    from elm_hsi import _dask

    X, y = spectra(600, seed=8, labels=["a", "b", "c"])
    X16 = np.round(X * 1000).astype(np.int16)
    w = np.where(np.arange(600) % 5 == 0, 0.0, 1.0)
    # Slices of 16 rows: every chunk of 70 rows is summed in several.
    monkeypatch.setattr(_dask, "_SLICE_BYTES", 16 * 8 * X.shape[1])
    params = dict(n_neurons=30, scaling=scaling, alpha=1e-8, random_state=3)
    memory = ELMClassifier(**params).fit(X16.astype(np.float64), y, sample_weight=w)
    lazy = ELMClassifier(**params).fit(
        da.from_array(X16, chunks=(70, -1)), da.from_array(y, chunks=70),
        sample_weight=da.from_array(w, chunks=70),
    )
    np.testing.assert_array_equal(lazy.model_.scale_offset, memory.model_.scale_offset)
    np.testing.assert_allclose(outputs(lazy, X16), outputs(memory, X16), atol=1e-7)


def test_dask_alpha_auto_by_folds_of_chunks():
    X, y = spectra(600, seed=5)
    lazy = ELMClassifier(n_neurons=40, alpha="auto", random_state=2).fit(
        da.from_array(X, chunks=(100, 12)), y
    )
    grid = 10.0 ** (np.arange(-24, 1) / 2)
    assert np.isclose(grid, lazy.ridge_, rtol=1e-12).any()
    fixed = ELMClassifier(n_neurons=40, alpha=lazy.ridge_, random_state=2).fit(X, y)
    np.testing.assert_allclose(outputs(lazy, X), outputs(fixed, X), atol=1e-5)
    with pytest.raises(ValueError, match="at least 2 chunks"):
        ELMClassifier(n_neurons=10, alpha="auto").fit(da.from_array(X, chunks=(600, 12)), y)
    with pytest.raises(ValueError, match="solver='cholesky' only"):
        ELMClassifier(n_neurons=10, solver="chain").fit(da.from_array(X, chunks=(100, 12)), y)
    with pytest.raises(ValueError, match="one-vs-rest"):
        ELMClassifier(n_neurons=10, multiclass="ovo").fit(da.from_array(X, chunks=(100, 12)), y)


def test_dask_backed_xarray_is_taken():
    xr = pytest.importorskip("xarray")
    X, y = spectra(300, seed=6)
    data = xr.DataArray(da.from_array(X, chunks=(100, 12)), dims=("sample", "band"))
    lazy = ELMClassifier(n_neurons=20, random_state=1).fit(data, y)
    memory = ELMClassifier(n_neurons=20, random_state=1).fit(X, y)
    np.testing.assert_allclose(outputs(lazy, X), outputs(memory, X), atol=1e-7)


def test_dask_fit_on_a_local_cluster_of_two_processes():
    distributed = pytest.importorskip("distributed")
    X, y = spectra(800, seed=7)
    with distributed.LocalCluster(
        n_workers=2, threads_per_worker=1, processes=True, host="127.0.0.1",
        dashboard_address="127.0.0.1:0", silence_logs=logging.ERROR,
    ) as cluster, distributed.Client(cluster):
        lazy = ELMClassifier(n_neurons=40, random_state=9).fit(da.from_array(X, chunks=(100, 12)), y)
    memory = ELMClassifier(n_neurons=40, random_state=9).fit(X, y)
    np.testing.assert_allclose(outputs(lazy, X), outputs(memory, X), atol=1e-7)


def test_memory_guard_refuses_before_allocating(monkeypatch):
    from elm_hsi import _estimator

    # 10**6 neurons on 100 samples: a hidden layer of 0.75 GiB.
    monkeypatch.setattr(_estimator, "available_memory", lambda: 1 << 29)
    X, y = spectra(100)
    with pytest.raises(MemoryError, match=r"needs about 0\.8\d GiB \(hidden layer 0\.75 GiB.*"
                       r"but 0\.50 GiB are available; use fewer neurons \(n_neurons\)"):
        ELMClassifier(n_neurons=10**6).fit(X, y)
    need, _ = _estimator.training_bytes(10**7, 200, 1000, 16, "cholesky", 1e-8)
    assert need < 2**30  # chunked: G, B, a chunk and the kept layer only
    # One-vs-one holds the whole layer and, per thread, a pair's columns.
    with pytest.raises(MemoryError, match=r"class pairs' columns \d\.\d\d GiB"):
        ELMClassifier(n_neurons=2 * 10**5, multiclass="ovo", alpha=1e-6).fit(*spectra(300))


def test_n_jobs_sets_the_engines_threads_and_restores_them():
    X, y = spectra(300)
    before = _engine.blas_threads(0)
    one = ELMClassifier(n_neurons=30, random_state=4, n_jobs=1).fit(X, y)
    assert _engine.blas_threads(0) == before
    ELMClassifier(n_neurons=30, random_state=4, n_jobs=-1).fit(X, y).predict(X)
    assert _engine.blas_threads(0) == before
    np.testing.assert_array_equal(one.predict(X), ELMClassifier(n_neurons=30, random_state=4).fit(X, y).predict(X))
    with pytest.raises(ValueError):
        ELMClassifier(n_jobs=0).fit(X, y)

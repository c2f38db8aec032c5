"""The scikit-learn estimator over the compiled engine."""

import contextlib
import json
import numbers
import os

import numpy as np
from sklearn.base import BaseEstimator, ClassifierMixin
from sklearn.utils import check_random_state
from sklearn.utils._param_validation import Interval, Options, StrOptions
from sklearn.utils.multiclass import check_classification_targets
from sklearn.utils.validation import (
    _check_sample_weight,
    check_is_fitted,
    validate_data,
)

from . import _engine
from ._bands import recorded_bands, select_bands
from ._logging import engine_message

# The defaults of elm-train (chosen there by measurement), from the engine.
DEFAULT_NEURONS = _engine.DEFAULT_NEURONS
DEFAULT_ALPHA = "auto" if _engine.DEFAULT_RIDGE_AUTO else _engine.DEFAULT_RIDGE
DEFAULT_SCALING = _engine.DEFAULT_SCALING
DEFAULT_WEIGHT_SCALE = _engine.DEFAULT_WEIGHT_SCALE
DEFAULT_MULTICLASS = _engine.DEFAULT_MULTICLASS

_SEED_LIMIT = 2**64


def as_engine_array(X):
    """X as the engine takes it: C-contiguous float64 (a view when it already is)."""
    return np.ascontiguousarray(X, dtype=np.float64)


class ELMClassifier(ClassifierMixin, BaseEstimator):
    """Extreme Learning Machine classifier on the project's C++/OpenBLAS engine.

    A single hidden layer of ``n_neurons`` units with random input weights
    and biases, and output weights solved from the training set. The
    parameters have the meanings and defaults of ``elm-train``, but for
    ``spatial``: the estimator takes samples, not a scene, so it trains on
    the spectra unless ``X`` holds :func:`spatial_features` (see
    ``docs/accuracy.md``). A fitted estimator saves the same ``.npz`` model
    file as ``elm-train`` writes.

    Parameters
    ----------
    n_neurons : int, default=1000
        Hidden neurons (``--neurons``).
    activation : {'sigmoid', 'sine', 'tanh', 'eelm'}, default='sigmoid'
        Hidden-layer activation (``--activation``).
    solver : {'cholesky', 'chain'}, default='cholesky'
        ``'cholesky'``: the regularised normal equations solved by a Cholesky
        factorisation (the dual form when samples < neurons); ``'chain'``: the
        plug-in's pseudo-inverse chain, without regularisation (``alpha`` is
        then not used).
    alpha : float >= 0 or 'auto', default='auto'
        Ridge value relative to the mean of the Gram matrix's diagonal
        (``--ridge``); ``'auto'`` chooses it on a logarithmic grid by the
        closed-form leave-one-out error.
    scaling : {'global', 'band'}, default='band'
        ``'global'``: min-max over all values of the training samples (the
        plug-in's scaling; ``elm-train`` takes the whole image's range);
        ``'band'``: each band's mean and standard deviation over the
        training samples (weighted by ``sample_weight``).
    weights : {'uniform', 'normal', 'plugin'} or None, default=None
        The hidden layer's draw (``--weights``): ``'uniform'``, weights in
        ±a/√d and biases in ±a; ``'normal'``, standard deviations a/√d and
        a; ``'plugin'``, weights in [-1, 1) and biases in [0, 1). None
        follows the scaling: ``'uniform'`` with ``'band'`` (and
        ``'cholesky'``), ``'plugin'`` otherwise.
    weight_scale : float > 0, default=3.0
        The a of the uniform and normal draws (``--weight-scale``).
    multiclass : {'ovr', 'ovo'}, default='ovr'
        How the output layer separates the classes (``--multiclass``):
        ``'ovr'``, one output per class against all the others; ``'ovo'``,
        one output per pair of classes, trained on the two classes' samples
        alone (with ``alpha='auto'`` each pair chooses its ridge), the
        pairs' votes deciding. ``'ovo'`` takes the ``'cholesky'`` solver and
        a NumPy ``X`` (a Dask fit is one-vs-rest); its ``decision_function``
        gives each class its votes plus a tie-break below 1/3.
    spatial : str or None, default=None
        The spatial kernel of the features ``X`` holds (``--spatial``):
        ``'mean:K'`` or ``'gauss:SIGMA'``, X's rows then being pixels of
        :func:`spatial_features` of the scene. The recipe is recorded in
        the model, and :func:`classify_image` forms the same features from
        a scene's spectra. None: X holds the spectra.
    random_state : int, RandomState instance or None, default=None
        Seed of the engine's generator (``std::mt19937_64``), which draws
        the input weights and then the biases. An int from 0 to 2**64 - 1
        is the seed itself (recorded in the model file); None or a
        RandomState draw one.
        (``elm-train --seed`` draws the same input weights and biases for the
        same seed and network options: its pixel draw has a stream of its
        own.)
    n_jobs : int or None, default=None
        Threads of the engine's BLAS during ``fit``, ``predict``,
        ``predict_proba`` and ``decision_function`` (restored afterwards);
        -1: every core; None leaves the BLAS's own count (OpenBLAS reads
        ``OPENBLAS_NUM_THREADS`` at start-up, else takes every core). The
        count is process-wide: threads of one process that fit or predict
        at once should leave it None.

    Attributes
    ----------
    classes_ : ndarray of shape (n_classes,)
        The class labels, as given to ``fit`` (strings included), sorted.
    n_features_in_ : int
        Bands (features) seen during ``fit``.
    feature_names_in_ : ndarray of shape (n_features_in_,)
        Feature names, when ``X`` had string column names.
    seed_ : int
        The seed the engine used.
    ridge_ : float
        The ridge value used (the chosen one with ``alpha='auto'``; 0 with
        ``'chain'``).
    """

    _parameter_constraints = {
        "n_neurons": [Interval(numbers.Integral, 1, None, closed="left")],
        "activation": [StrOptions({"sigmoid", "sine", "tanh", "eelm"})],
        "solver": [StrOptions({"cholesky", "chain"})],
        "alpha": [Interval(numbers.Real, 0, None, closed="left"), StrOptions({"auto"})],
        "scaling": [StrOptions({"band", "global"})],
        "weights": [StrOptions({"uniform", "normal", "plugin"}), None],
        "weight_scale": [Interval(numbers.Real, 0, None, closed="neither")],
        "multiclass": [StrOptions({"ovr", "ovo"})],
        "spatial": [str, None],
        "n_jobs": [
            Interval(numbers.Integral, 1, None, closed="left"),
            Options(numbers.Integral, {-1}),
            None,
        ],
        # The engine's seeds are 64-bit: a loaded model's seed (nearly always
        # >= 2**32) must pass for refitting, cloning and cross-validation.
        "random_state": [
            Interval(numbers.Integral, 0, _SEED_LIMIT - 1, closed="both"),
            np.random.RandomState,
            None,
        ],
    }

    def __init__(
        self,
        n_neurons=DEFAULT_NEURONS,
        activation="sigmoid",
        solver="cholesky",
        alpha=DEFAULT_ALPHA,
        scaling=DEFAULT_SCALING,
        weights=None,
        weight_scale=DEFAULT_WEIGHT_SCALE,
        multiclass=DEFAULT_MULTICLASS,
        spatial=None,
        random_state=None,
        n_jobs=None,
    ):
        self.n_neurons = n_neurons
        self.activation = activation
        self.solver = solver
        self.alpha = alpha
        self.scaling = scaling
        self.weights = weights
        self.weight_scale = weight_scale
        self.multiclass = multiclass
        self.spatial = spatial
        self.random_state = random_state
        self.n_jobs = n_jobs

    def _weights(self):
        if self.weights is not None:
            if self.solver == "chain" and self.weights != "plugin":
                raise ValueError("solver='chain' takes the plug-in's draw only (weights='plugin')")
            return self.weights
        return "uniform" if self.scaling == "band" and self.solver == "cholesky" else "plugin"

    def _seed(self):
        if isinstance(self.random_state, numbers.Integral):
            return int(self.random_state)
        rng = check_random_state(self.random_state)
        return int(rng.randint(0, 2**63, dtype=np.int64)) * 2 + int(rng.randint(2))

    def fit(self, X, y, sample_weight=None, training_pixels=None):
        """Train the network.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
            Training samples (pixels by bands); converted once to float64.
        y : array-like of shape (n_samples,)
            Class labels of any type scikit-learn accepts.
        sample_weight : array-like of shape (n_samples,), default=None
            Non-negative weights; a weight of 2 counts a sample twice, a
            weight of 0 leaves it out. Only the ``'cholesky'`` solver takes
            weights other than 0 and 1.
        training_pixels : bool array of shape (rows, cols), default=None
            Where the samples lie in their scene: True at each training
            pixel (as many as samples; the mask ``training_samples(...,
            return_mask=True)`` gives). Recorded in the model file, so that
            ``elm-predict --ground-truth`` and ``--evaluate --model`` leave
            these pixels out of the evaluation. Without it the model
            records no training pixels, and ``elm-predict`` says that it
            scores every labelled pixel, training pixels included.

        Returns
        -------
        self : ELMClassifier
        """
        self._validate_params()
        from ._checks import is_dask_backed
        from ._dask import fit_dask

        if is_dask_backed(X):
            if training_pixels is not None:
                raise ValueError("training_pixels is not taken with a Dask X")
            with _blas_threads(self.n_jobs):
                model, classes, seed = fit_dask(self, X, y, sample_weight)
            return self._fitted(model, classes, seed, X.shape[1])
        X, y = validate_data(self, X, y, dtype=np.float64, order="C")
        check_classification_targets(y)
        pixels = None
        if training_pixels is not None:
            mask = np.asarray(training_pixels)
            if mask.dtype != bool or mask.ndim != 2:
                raise ValueError(
                    "training_pixels must be a boolean mask of the scene (rows, cols); "
                    f"got dtype {mask.dtype}, shape {mask.shape}"
                )
            pixels = np.flatnonzero(mask).astype(np.int64)
            if len(pixels) != len(X):
                raise ValueError(
                    f"training_pixels marks {len(pixels)} pixels for {len(X)} samples"
                )
        if sample_weight is not None:
            sample_weight = _check_sample_weight(sample_weight, X, ensure_non_negative=True)
            kept = sample_weight > 0
            if not kept.all():
                X, y, sample_weight = X[kept], y[kept], sample_weight[kept]
            if self.solver == "chain" and np.any(sample_weight != 1):
                raise ValueError("solver='chain' does not take sample weights; use solver='cholesky'")
        self.classes_, codes = np.unique(y, return_inverse=True)
        if len(self.classes_) < 2:
            raise ValueError(
                f"{type(self).__name__} needs samples of at least 2 classes; "
                f"got {len(self.classes_)} class"
            )
        engine_classes, labels = _file_classes(self.classes_)
        seed = self._seed()
        pairs = None
        if self.multiclass == "ovo":
            pairs = int(np.sum(np.sort(np.bincount(codes))[-2:]))
        with _blas_threads(self.n_jobs):
            check_training_memory(len(X), X.shape[1], int(self.n_neurons), len(self.classes_),
                                  self.solver, self.alpha, pairs,
                                  min(_engine.blas_threads(0), len(self.classes_) ** 2 // 2))
            model = self._engine_fit(X, engine_classes[codes], sample_weight, seed)
        if labels is not None:
            model = _engine.with_extra(model, json.dumps({"class_labels": labels}))
        if pixels is not None:
            model = _engine.with_training_pixels(model, pixels, *mask.shape)
        return self._fitted(model, self.classes_, seed, None)

    def _engine_fit(self, X, codes, sample_weight, seed):
        return _engine.fit(
            X,
            codes,
            None if sample_weight is None else as_engine_array(sample_weight),
            n_neurons=int(self.n_neurons),
            activation=self.activation,
            solver=self.solver,
            ridge=-1.0 if self.alpha == "auto" else float(self.alpha),
            scaling=self.scaling,
            seed=seed,
            log=engine_message,
            weights=self._weights(),
            weight_scale=float(self.weight_scale),
            multiclass=self.multiclass,
        )

    def _fitted(self, model, classes, seed, n_features):
        """Keeps the engine's model and the fit's attributes."""
        if self.spatial is not None and self.spatial != "none":
            model = _engine.with_spatial(model, self.spatial)
        self.classes_ = classes
        if n_features is not None:
            self.n_features_in_ = n_features
        self.model_ = model
        self.seed_ = seed
        self.ridge_ = self.model_.ridge
        return self

    def _engine_input(self, X):
        X = self._model_bands(X)
        return validate_data(self, X, reset=False, dtype=np.float64, order="C")

    def _model_bands(self, X):
        """Samples of a model trained with ``elm-train --bad-bands``: all the
        scene's bands (those the model uses are taken) or only those it uses;
        another count is refused. Other models' samples are returned as given."""
        check_is_fitted(self)
        if not self.model_.features_identity or recorded_bands(self.model_) is None:
            return X
        from ._checks import is_dask_collection

        if not is_dask_collection(X):
            X = np.asarray(X)
        if X.ndim != 2:
            return X
        return select_bands(self.model_, X, "X")

    def decision_function(self, X):
        """Output values of the network.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)

        Returns
        -------
        scores : ndarray of shape (n_samples, n_classes), or (n_samples,) with
            two classes (the second class's score minus the first's, positive
            for ``classes_[1]``).
        """
        X = self._engine_input(X)
        with _blas_threads(self.n_jobs):
            scores = _engine.decision_function(self.model_, X)
        if len(self.classes_) == 2:
            return scores[:, 1] - scores[:, 0]
        return scores

    def predict(self, X):
        """Class of each sample: the class of the largest output.

        ``X`` may also be a Dask array (rows in chunks, all features in each
        chunk or rechunked so): the result is then a lazy Dask array, one
        chunk per chunk of rows.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)

        Returns
        -------
        labels : ndarray of shape (n_samples,), of the dtype of ``classes_``
        """
        from ._checks import is_dask_collection
        from ._dask import predict_dask

        if is_dask_collection(X):
            return predict_dask(self, self._model_bands(X))
        X = self._engine_input(X)
        return self.classes_[self._predict_index(X)]

    def _predict_index(self, X):
        """Class indices (0 to n_classes - 1) of validated samples; -1 for
        samples with a non-finite value."""
        with _blas_threads(getattr(self, "n_jobs", None)):
            return _engine.predict_index(self.model_, X)

    def predict_proba(self, X):
        """Softmax of the network's outputs.

        ELM outputs approximate the one-hot coded targets; their softmax
        ranks the classes as ``predict`` does and sums to 1, but is not a
        calibrated probability. Wrap the estimator in
        ``sklearn.calibration.CalibratedClassifierCV`` for calibrated ones.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)

        Returns
        -------
        proba : ndarray of shape (n_samples, n_classes)
        """
        X = self._engine_input(X)
        return _engine.probabilities(self.model_, X)[0]

    def predict_confidence(self, X):
        """Confidence of each sample's class: the largest probability of
        :meth:`predict_proba` minus the second largest, in [0, 1] (the
        confidence map of ``elm-predict --confidence``).

        Returns
        -------
        confidence : ndarray of shape (n_samples,)
        """
        X = self._engine_input(X)
        return _engine.probabilities(self.model_, X, True)[1]

    @property
    def class_names_(self):
        """The class names recorded in the model, ``{label: name}`` (labels
        as in ``classes_``; a class without a name is absent)."""
        check_is_fitted(self)
        return {self._label_of(k): v for k, v in self.model_.class_names.items()}

    @property
    def class_colours_(self):
        """The class colours recorded in the model, ``{label: "#rrggbb"}``."""
        check_is_fitted(self)
        return {self._label_of(k): v for k, v in self.model_.class_colours.items()}

    def _label_of(self, engine_label):
        codes = list(self.model_.classes)
        return self.classes_[codes.index(engine_label)].item()

    def _engine_label(self, label):
        match = np.flatnonzero(self.classes_ == label)
        if len(match) != 1:
            raise ValueError(f"{label!r} is not one of the classes {list(self.classes_)}")
        return int(self.model_.classes[match[0]])

    def set_class_names(self, names=None, colours=None, table=None):
        """Record class names and colours in the model (they travel with its
        file into the maps' legends, the reports and ``elm-info``).

        Parameters
        ----------
        names : dict, optional
            ``{label: name}``, labels as in ``classes_``.
        colours : dict, optional
            ``{label: "#rrggbb"}``.
        table : path, optional
            A class table (CSV ``value,name[,colour]``, as ``elm-train
            --classes`` reads), applied after ``names`` and ``colours``.

        Returns
        -------
        self : ELMClassifier
        """
        check_is_fitted(self)
        model = _engine.with_classes(
            self.model_,
            {self._engine_label(k): str(v) for k, v in (names or {}).items()},
            {self._engine_label(k): str(v) for k, v in (colours or {}).items()},
        )
        if table is not None:
            with open(table, encoding="utf-8") as f:
                model = _engine.with_class_table(model, f.read(), str(table))
        self.model_ = model
        return self

    @property
    def training_pixels_(self):
        """The training pixels recorded in the model as a boolean mask of
        the training scene, or None when it records none."""
        check_is_fitted(self)
        pixels = self.model_.training_pixels
        if len(pixels) == 0:
            return None
        mask = np.zeros(self.model_.scene_rows * self.model_.scene_cols, dtype=bool)
        mask[pixels] = True
        return mask.reshape(self.model_.scene_rows, self.model_.scene_cols)

    def save(self, path):
        """Write the model file (the ``.npz`` of ``elm-train``).

        Integer labels are written as the file's ``classes``, so that
        ``elm-predict`` maps the same classes. Other labels (strings,
        floats, integers beyond int64 such as uint64 values >= 2**63) are
        written as classes 1 to n_classes, their values kept in
        the metadata's ``class_labels`` and restored by
        :func:`elm_hsi.load`.

        The file is written as the command-line tools write their outputs:
        under a temporary name beside it, renamed into place when complete.
        A symbolic link keeps being a link (the file it names is replaced);
        a FIFO or a device (``/dev/stdout``) is written into, never
        replaced. Raises ``OSError`` naming the file when it cannot be
        written.
        """
        check_is_fitted(self)
        _engine.save_npz(self.model_, str(path))

    def __sklearn_tags__(self):
        tags = super().__sklearn_tags__()
        tags.input_tags.allow_nan = False
        return tags


@contextlib.contextmanager
def _blas_threads(n_jobs):
    """The engine's BLAS on n_jobs threads (-1: every core) for the block."""
    if n_jobs is None:
        yield
        return
    n = (os.cpu_count() or 1) if n_jobs == -1 else int(n_jobs)
    before = _engine.blas_threads(n)
    try:
        yield
    finally:
        _engine.blas_threads(before)


def available_memory():
    """Bytes this process may still obtain: the least of the kernel's
    MemAvailable, what the control group's limit leaves and what the
    address-space limit leaves (None when none can be read)."""
    figures = []
    try:
        with open("/proc/meminfo") as f:
            for line in f:
                if line.startswith("MemAvailable:"):
                    figures.append(int(line.split()[1]) * 1024)
    except OSError:
        pass
    try:
        with open("/sys/fs/cgroup/memory.max") as f:
            limit = f.read().strip()
        with open("/sys/fs/cgroup/memory.current") as f:
            current = int(f.read().strip())
        if limit != "max":
            figures.append(max(0, int(limit) - current))
    except (OSError, ValueError):
        pass
    from ._limits import address_space_limit

    limit = address_space_limit()
    if limit is not None:
        try:
            with open("/proc/self/statm") as f:
                mapped = int(f.read().split()[0]) * os.sysconf("SC_PAGE_SIZE")
            figures.append(max(0, limit - mapped))
        except (OSError, ValueError):
            pass
    return min(figures) if figures else None


# The engine's chunked reduction (model.hpp): about 64 MiB of hidden layer per
# chunk, 4,096 to 65,536 samples; the whole layer kept up to 1 GiB.
_CHUNK_BYTES = 64 << 20
_KEEP_HIDDEN = 1 << 30


def training_bytes(n, d, L, K, solver, alpha, pairs=None, threads=1):
    """What the engine allocates to train L neurons on n samples of d
    features and K classes, as (bytes, what) with the largest parts named.
    pairs: for one-vs-one, the samples of its largest pair of classes; each
    of `threads` threads then holds one pair's columns and Gram matrix."""
    f = 8
    columns = K if pairs is None else K * (K - 1) // 2
    parts = {"input weights": L * d * f, "output weights": L * columns * f}
    whole = solver == "chain" or n < L or alpha == "auto" or pairs is not None
    if whole:
        parts["hidden layer"] = L * n * f
        parts["targets"] = K * n * f
        m = min(L, n)
        if solver == "chain":
            parts["pseudo-inverse"] = 2 * L * n * f + 2 * m * m * f
        elif pairs is None:
            parts["Gram matrix"] = (2 if alpha == "auto" else 1) * m * m * f
        else:
            p = min(L, pairs)
            parts["class pairs' columns"] = threads * (L * pairs + (2 if alpha == "auto" else 1)
                                                       * p * p) * f
    else:
        chunk = min(n, max(4096, min(65536, _CHUNK_BYTES // f // L)))
        parts["Gram matrix"] = 2 * L * L * f
        parts["hidden layer chunk"] = L * chunk * f
        if L * n * f <= _KEEP_HIDDEN:
            parts["hidden layer"] = L * n * f
    total = sum(parts.values())
    top = sorted(parts.items(), key=lambda kv: -kv[1])[:2]
    what = ", ".join(f"{name} {size / 2**30:.2f} GiB" for name, size in top)
    return total, what


def check_training_memory(n, d, L, K, solver, alpha, pairs=None, threads=1):
    """MemoryError, before anything is allocated, when training needs more
    than the memory available."""
    need, what = training_bytes(n, d, L, K, solver, alpha, pairs, threads)
    have = available_memory()
    if have is not None and need > have:
        raise MemoryError(
            f"training {L} neurons on {n} samples needs about {need / 2**30:.2f} GiB ({what}), "
            f"but {have / 2**30:.2f} GiB are available; use fewer neurons (n_neurons), fewer "
            "samples, or a Dask array X (the hidden layer reduced chunk by chunk)"
        )


def _file_classes(classes):
    """The model's int64 classes for sorted labels `classes`: the labels
    themselves when they are integers that int64 holds, else 1 to n_classes
    (in the labels' order, as the engine sorts its classes) with the
    labels' values for the metadata (None for integers)."""
    int64 = np.iinfo(np.int64)
    if classes.dtype.kind in "iub" and (
        len(classes) == 0 or (int(classes[0]) >= int64.min and int(classes[-1]) <= int64.max)
    ):
        return classes.astype(np.int64), None
    return np.arange(1, len(classes) + 1, dtype=np.int64), [
        c.item() if isinstance(c, np.generic) else c for c in classes
    ]


def load(path):
    """Read a model file written by ``elm-train`` or :meth:`ELMClassifier.save`.

    Returns a fitted :class:`ELMClassifier` whose parameters are those the
    model was trained with. Raises ``ValueError`` naming the file and the
    problem when the file is not a valid model.
    """
    model = _engine.load_npz(str(path))
    labels = json.loads(model.extra).get("class_labels") if model.extra else None
    est = ELMClassifier(
        n_neurons=model.n_neurons,
        activation=model.activation,
        solver=model.solver,
        alpha=model.ridge,
        scaling=model.scaling,
        weights=model.weight_draw,
        weight_scale=model.weight_scale if model.weight_draw != "plugin" else DEFAULT_WEIGHT_SCALE,
        multiclass=model.multiclass,
        spatial=None if model.features_identity else model.spatial,
        random_state=model.seed,
    )
    est.model_ = model
    if labels is not None:
        if len(labels) != model.n_classes:
            raise ValueError(
                f"{path}: metadata class_labels has {len(labels)} values for "
                f"{model.n_classes} classes"
            )
        est.classes_ = np.asarray(labels)
    else:
        est.classes_ = model.classes
    est.n_features_in_ = model.n_features
    est.seed_ = model.seed
    est.ridge_ = model.ridge
    return est

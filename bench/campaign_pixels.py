"""Synthetic training pixels for the campaign benches: the labelled spectra of
the bundled 16-class Indian Pines scene, drawn with replacement, times 100,
with Gaussian noise of 40, as int16. One generator (seed 23) feeds every draw
in turn, so a bench that draws the same sizes gets the same pixels."""
import os

import numpy as np

DATA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "data", "indianPines16")


class CampaignPixels:
    def __init__(self):
        import scipy.io

        cube = scipy.io.loadmat(os.path.join(DATA, "IP_200_M.mat"))["data_M"].astype(np.float64)
        gt = scipy.io.loadmat(os.path.join(DATA, "Indian_pines_gt.mat"))["indian_pines_gt"]
        self.bands = cube.shape[2]
        mask = gt.ravel() > 0
        self.spectra = cube.reshape(-1, self.bands)[mask]
        self.labels = gt.ravel()[mask]
        self.rng = np.random.default_rng(23)

    def draw(self, n):
        """n pixels: int16 spectra (n x bands) and their labels."""
        pick = self.rng.integers(0, len(self.labels), n)
        x = self.spectra[pick] * 100 + self.rng.normal(0, 40, (n, self.bands))
        return np.clip(x, -32768, 32767).astype(np.int16), self.labels[pick]

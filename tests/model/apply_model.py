"""Applies a model file to pixels with NumPy alone, by the documented formula.

usage: apply_model.py MODEL.npz X.npy CLASSES.npy OUTPUTS.npy
"""
import json
import sys

import numpy as np

model = np.load(sys.argv[1])
X = np.load(sys.argv[2])
meta = json.loads(bytes(model["metadata"]).decode("utf-8"))
f = {
    "sigmoid": lambda a: 1.0 / (1.0 + np.exp(-a)),
    "sine": np.sin,
    "tanh": np.tanh,
    "eelm": lambda a: np.exp(-(a * a)),
}[meta["activation"]]
x = (X - model["scale_offset"]) * model["scale_factor"]
h = f(x @ model["input_weights"].T + model["biases"])
y = h @ model["output_weights"]
np.save(sys.argv[3], model["classes"][np.argmax(y, axis=1)])
np.save(sys.argv[4], y)

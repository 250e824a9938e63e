"""zorvi's Python side, private: what the extension module hands to Python
rather than doing itself. `pymc_model` samples a PyMC model in one `sample`
call. Nothing here is imported by `import zorvi`; PyMC, PyTensor and ArviZ
are imported only when a model is sampled."""

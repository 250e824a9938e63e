"""zorvi's Python side, private: what the extension module hands to Python
rather than doing itself. `arguments` explains a refused call;
`inference_data` builds `return_inferencedata`'s result; `progress` draws
a run's progress; `pymc_model` samples a PyMC model in one `sample` call.
Nothing here is imported by `import zorvi`; PyMC, PyTensor and ArviZ are
imported only when a call needs them."""

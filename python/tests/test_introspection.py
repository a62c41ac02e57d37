"""What help(), inspect and editors see: real signatures, a docstring on
every public name, reprs with a fit's key numbers, a complete __all__, and
type stubs that match the built module."""
import ast
import importlib.util
import inspect
import pathlib
import types

import numpy as np
import pytest

import tessaron
from conftest import smooth_columns

PACKAGE_DIR = pathlib.Path(__file__).resolve().parents[1] / "tessaron"
STUBGEN = pathlib.Path(__file__).resolve().parents[1] / "stubgen.py"


def public_callables():
    """(qualified name, object) of every public function, class and method."""
    seen = []
    for module_name in ["pod", "diagnostics", "adaptive", "sampling", "plotting", "integration", "executors",
                        "ahat", "trials"]:
        module = getattr(tessaron, module_name)
        for name in module.__all__:
            seen.append((f"{module_name}.{name}", getattr(module, name)))
    for name in tessaron.__all__:
        obj = getattr(tessaron, name)
        if not isinstance(obj, types.ModuleType):
            seen.append((name, obj))
    out = []
    for qual, obj in seen:
        out.append((qual, obj))
        if isinstance(obj, type):
            for attr, member in vars(obj).items():
                if not attr.startswith("_"):
                    out.append((f"{qual}.{attr}", member))
    return out


PUBLIC = public_callables()


def test_there_are_many_public_names():
    assert len(PUBLIC) > 150


@pytest.mark.parametrize("qual, obj", [p for p in PUBLIC if callable(p[1]) and not isinstance(p[1], type)],
                         ids=lambda v: v if isinstance(v, str) else "")
def test_every_function_and_method_has_a_signature(qual, obj):
    if qual == "executors.Executor.run":
        pytest.skip("overridden by Python subclasses and called back from C++: left as pybind11 made it")
    sig = inspect.signature(obj)
    assert all(p.annotation != "object" for p in sig.parameters.values()), sig


@pytest.mark.parametrize("qual, obj", PUBLIC, ids=lambda v: v if isinstance(v, str) else "")
def test_every_public_name_has_a_docstring(qual, obj):
    doc = inspect.getdoc(obj) or ""
    # pybind11's first line is the signature; the text must say more.
    lines = [l for l in doc.splitlines() if l.strip() and not l.startswith(qual.rsplit(".", 1)[-1] + "(")]
    assert lines, f"{qual} has no docstring"


def test_signatures_name_the_documented_parameters():
    pod = inspect.signature(tessaron.SimulationStudy.pod)
    assert list(pod.parameters)[:4] == ["self", "poi_col", "threshold", "nuisance_col"]
    assert pod.parameters["n_boot"].default == 1000
    assert pod.parameters["seed"].kind is inspect.Parameter.KEYWORD_ONLY and pod.parameters["seed"].default is None
    assert pod.parameters["verbose"].default is True
    assert pod.parameters["threshold"].annotation == "float"
    assert pod.parameters["nuisance_col"].annotation == "str | Sequence[str] | None"
    lhs = inspect.signature(tessaron.sampling.generate_lhs)
    assert list(lhs.parameters) == ["n", "ranges", "seed"]
    assert list(inspect.signature(tessaron.SimulationStudy).parameters) == []


def test_all_is_complete():
    public = {n for n, v in vars(tessaron).items()
              if not n.startswith("_") and (isinstance(v, (type, types.ModuleType)) or callable(v))}
    assert public <= set(tessaron.__all__), public - set(tessaron.__all__)
    assert tessaron.__all__[:10] == ["SimulationStudy", "tz_ui", "pod", "diagnostics", "adaptive", "sampling",
                                     "plotting", "integration", "executors", "ahat"]
    assert {"trials", "ValidationError"} <= set(tessaron.__all__)
    for module_name in ["pod", "trials", "executors"]:
        module = getattr(tessaron, module_name)
        assert set(module.__all__) == {n for n in dir(module) if not n.startswith("_")
                                       and not isinstance(getattr(module, n), types.ModuleType)}


def test_reprs_show_a_fits_key_numbers():
    study = tessaron.SimulationStudy()
    study.add_data(smooth_columns(), outcome_col="Signal")
    r = study.pod("Length", 15.0, nuisance_col="Angle", n_boot=0, verbose=False)
    text = repr(r["mean_model"])
    score = study.cv_scores_cache[r["mean_model"].key]
    assert text.startswith("<MeanModel ")
    assert f"cv_mse={score:.4g}" in text and "cv_winner" in text
    size = np.linspace(1.0, 10.0, 40)
    fit = tessaron.trials.fit_signal_response(size, 2.0 * size + np.sin(size))
    assert f"beta1={fit.beta1:.4g}" in repr(fit) and "n=40" in repr(fit)
    hits = (size > 5.0).astype(float)
    hits[[10, 25]] = 1 - hits[[10, 25]]
    hm = tessaron.trials.fit_hit_miss(size, hits)
    assert repr(hm).startswith("<HitMissFit link=logit") and f"hits={int(hits.sum())}" in repr(hm)
    model = tessaron.trials.hit_miss_pod(hm)
    assert f"a90={model.a_p(0.9):.4g}" in repr(model)


def load_stubgen():
    spec = importlib.util.spec_from_file_location("stubgen", STUBGEN)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def test_the_shipped_stubs_match_the_module():
    generated = load_stubgen().generate()
    assert set(generated) == {p.name for p in PACKAGE_DIR.glob("*.pyi")}
    for name, text in generated.items():
        ast.parse(text)
        assert (PACKAGE_DIR / name).read_text() == text, (
            f"{name} is out of date: run PYTHONPATH=build/python python3 python/stubgen.py python/tessaron")
    assert (PACKAGE_DIR / "py.typed").exists()
    assert "def pod(self, poi_col: str | Sequence[str], threshold: float" in generated["__init__.pyi"]

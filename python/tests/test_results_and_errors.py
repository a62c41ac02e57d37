"""The package as scientific Python users expect it: repeatable and quiet
analyses, a50/a90 in every result, the user's row labels kept, column
choices that never silently take text, Python's own wording for argument
errors, OSError for files and probabilities refused outside (0, 1)."""
import io
import math
import warnings

import numpy as np
import pytest

import tessaron
from conftest import smooth_columns

pd = pytest.importorskip("pandas")


@pytest.fixture(scope="module")
def fitted():
    study = tessaron.SimulationStudy()
    study.add_data(smooth_columns(), outcome_col="Signal")
    study.pod("Length", 15.0, nuisance_col="Angle", n_boot=0, model_override="polynomial", force_degree=1,
              verbose=False)
    return study


def boot(study, **kwargs):
    return study.pod("Length", 15.0, nuisance_col="Angle", n_boot=16, model_override="polynomial", force_degree=1,
                     verbose=False, **kwargs)


def test_a_seed_repeats_the_bounds_on_any_worker_count(fitted):
    serial = boot(fitted, seed=11, n_jobs=1)
    parallel = boot(fitted, seed=11, n_jobs=2)
    other = boot(fitted, seed=12, n_jobs=2)
    np.testing.assert_array_equal(serial["curves"]["ci_lower"], parallel["curves"]["ci_lower"])
    np.testing.assert_array_equal(serial["curves"]["ci_upper"], parallel["curves"]["ci_upper"])
    assert serial["a90_95"] == parallel["a90_95"] or math.isnan(serial["a90_95"])
    assert not np.array_equal(serial["curves"]["ci_lower"], other["curves"]["ci_lower"])


@pytest.mark.parametrize("seed, kind", [("1", TypeError), (1.5, TypeError), (True, TypeError), (-1, ValueError)])
def test_a_seed_must_be_a_whole_number(fitted, seed, kind):
    with pytest.raises(kind, match="seed"):
        boot(fitted, seed=seed)


def test_verbose_false_prints_nothing(fitted, capsys):
    boot(fitted, seed=1)
    out = capsys.readouterr()
    assert out.out == "" and out.err == ""
    fitted.pod("Length", 15.0, nuisance_col="Angle", n_boot=0, model_override="polynomial", force_degree=1)
    assert "--- Analysis Complete ---" in capsys.readouterr().out


def reliability_point(x, curve, target):
    """First crossing of an increasing curve, by interpolation (written out
    here, independent of the library)."""
    for i in range(1, len(curve)):
        if curve[i - 1] < target <= curve[i]:
            return x[i - 1] + (target - curve[i - 1]) / (curve[i] - curve[i - 1]) * (x[i] - x[i - 1])
    return math.nan


def test_every_result_carries_a50_a90_and_nan_filled_bounds(fitted):
    r = fitted.pod("Length", 15.0, nuisance_col="Angle", n_boot=0, model_override="polynomial", force_degree=1,
                   verbose=False)
    x, curve = r["X_eval"][:, 0], r["curves"]["pod"]
    assert r["a50"] == pytest.approx(reliability_point(x, curve, 0.5), rel=1e-12)
    assert r["a90"] == pytest.approx(reliability_point(x, curve, 0.9), rel=1e-12)
    assert r["a50"] < r["a90"]
    for bound in ("ci_lower", "ci_upper"):
        assert r["curves"][bound].shape == curve.shape and np.isnan(r["curves"][bound]).all()
    surface = fitted.pod(["Length", "Angle"], 15.0, n_boot=0, model_override="polynomial", force_degree=1,
                         verbose=False)
    assert math.isnan(surface["a50"]) and math.isnan(surface["a90"]) and math.isnan(surface["a90_95"])


def test_linear_pod_returns_its_points_and_prints_a_unit_only_when_given(capsys):
    study = tessaron.SimulationStudy()
    study.add_data(smooth_columns(), outcome_col="Signal", input_cols=["Length"], overwrite=True)
    r = study.linear_pod("Length", 15.0, n_boot=50, seed=3)
    line = [l for l in capsys.readouterr().out.splitlines() if "Classical a90/95" in l][0]
    assert line == f"   -> Classical a90/95 Reliability Index: {r['a90_95']:.3f}"
    assert r["a50"] < r["a90"] <= r["a90_95"]
    assert r["a90"] == pytest.approx(reliability_point(r["X_eval"], r["curves"]["pod"], 0.9), rel=1e-12)
    study.linear_pod("Length", 15.0, n_boot=50, seed=3, unit="mm")
    assert f"   -> Classical a90/95 Reliability Index: {r['a90_95']:.3f} mm" in capsys.readouterr().out


def test_the_dataframes_whole_number_index_is_kept():
    df = pd.DataFrame(smooth_columns(30), index=np.arange(1000, 1030))
    df.loc[1007, "Signal"] = np.inf  # refused by validation, kept among the removed rows
    study = tessaron.SimulationStudy()
    study.add_data(df, outcome_col="Signal")
    assert list(study.data.index) == list(df.index)
    study.diagnose()
    assert list(study.removed_data.index) == [1007]
    assert 1007 not in study.clean_data.index and len(study.clean_data) == 29


def material_table():
    cols = smooth_columns(40)
    return pd.DataFrame({"id": np.arange(40), "Material": ["steel", "alloy"] * 20, **cols})


def test_text_and_row_id_columns_are_left_out_with_a_warning_naming_them():
    study = tessaron.SimulationStudy()
    with pytest.warns(UserWarning) as caught:
        study.add_data(material_table(), outcome_col="Signal")
    message = str(caught[0].message)
    assert "['Material']" in message and "['id']" in message
    assert study.inputs == ["Length", "Angle"]
    assert set(study.diagnose()["Variable"]) == {"Length", "Angle", "Signal"}


def test_a_named_text_column_is_kept_with_a_warning_naming_it(capsys):
    study = tessaron.SimulationStudy()
    with pytest.warns(UserWarning, match="input column 'Material' holds no numbers"):
        study.add_data(material_table(), outcome_col="Signal", input_cols=["Length", "Material"])
    assert study.inputs == ["Length", "Material"]
    with pytest.warns(UserWarning, match="outcome column 'Material' holds no numbers"):
        tessaron.SimulationStudy().add_data(material_table(), outcome_col="Material", input_cols=["Length"])
    # Numbers written as text are numbers: no warning.
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        cols = smooth_columns(20)
        tessaron.SimulationStudy().add_data({**cols, "Angle": [str(v) for v in cols["Angle"]]}, outcome_col="Signal")


ARGUMENT_ERRORS = [
    ("unknown keyword", lambda s: s.pod("Length", 15.0, sed=1), "pod() got an unexpected keyword argument 'sed'"),
    ("missing argument", lambda s: s.pod("Length"), "pod() missing a required argument: 'threshold'"),
    ("threshold as text", lambda s: s.pod("Length", "high"), "pod() argument 'threshold' must be float, not str"),
    ("n_boot as float", lambda s: s.pod("Length", 15.0, n_boot=2.5), "pod() argument 'n_boot' must be int, not float"),
    ("outcome as number", lambda s: tessaron.SimulationStudy().add_data({"a": [1.0]}, outcome_col=3),
     "add_data() argument 'outcome_col' must be str or None, not int"),
    ("module function", lambda s: tessaron.sampling.generate_lhs(5, {"a": (0.0, 1.0)}, sead=1),
     "generate_lhs() got an unexpected keyword argument 'sead'"),
    ("method of a class", lambda s: s.pod_results["mean_model"].predict(X=[[1.0, 2.0]], Y=1),
     "predict() got an unexpected keyword argument 'Y'"),
]


@pytest.mark.parametrize("name, call, message", ARGUMENT_ERRORS, ids=[c[0] for c in ARGUMENT_ERRORS])
def test_argument_errors_read_like_pythons_own(fitted, name, call, message):
    with pytest.raises(TypeError) as info:
        call(fitted)
    assert str(info.value) == message


PROBABILITIES = [
    ("demonstration target", lambda: tessaron.trials.zero_miss_trials(1.5)),
    ("confidence", lambda: tessaron.trials.zero_miss_trials(0.9, confidence=1.0)),
    ("reliability target", lambda: tessaron.pod.calculate_reliability_point([1.0, 2.0], [0.1, 0.95], target_pod=0.0)),
]


@pytest.mark.parametrize("name, call", PROBABILITIES, ids=[c[0] for c in PROBABILITIES])
def test_probabilities_outside_zero_one_are_refused(name, call):
    with pytest.raises(ValueError, match=r"must lie between 0 and 1 \(exclusive\)"):
        call()


def test_coverage_target_outside_zero_one_is_refused(fitted):
    with pytest.raises(ValueError, match="target_pod"):
        fitted.check_coverage(n_studies=2, n_boot=2, target_pod=1.5)


def test_figures_are_returned_shown_inline_and_saved_like_matplotlibs(fitted, tmp_path):
    figures = fitted.visualise(show=False)
    assert list(figures) == ["model_selection", "signal_model", "pod_curve"]
    assert figures["pod_curve"] is not None and "data:image/png;base64," in figures._repr_html_()
    buffer = io.BytesIO()
    figures["pod_curve"].savefig(buffer, dpi=50)
    small = buffer.getvalue()
    assert small[:8] == b"\x89PNG\r\n\x1a\n"
    figures["pod_curve"].savefig(tmp_path / "pod.png", dpi=100)
    assert len((tmp_path / "pod.png").read_bytes()) > len(small)
    figures["pod_curve"].savefig(tmp_path / "pod.figure", format="svg")
    assert b"<svg" in (tmp_path / "pod.figure").read_bytes()[:200]
    text = io.StringIO()
    figures["signal_model"].savefig(text, format="svg")
    assert text.getvalue().lstrip().startswith("<?xml")
    with pytest.raises(ValueError, match="format"):
        figures["pod_curve"].savefig(tmp_path / "pod.jpg")


@pytest.mark.parametrize("call", [
    lambda s, p: s.visualise(show=False, save_path=p / "missing" / "run1"),
    lambda s, p: s.plots["pod_curve"].savefig(p / "missing" / "pod.png"),
    lambda s, p: s.plots["pod_curve"].save(str(p / "missing" / "pod.png")),
], ids=["visualise", "savefig", "save"])
def test_writing_into_a_missing_folder_is_an_oserror(fitted, tmp_path, call):
    fitted.visualise(show=False)
    with pytest.raises(FileNotFoundError):
        call(fitted, tmp_path)

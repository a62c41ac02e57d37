"""The five-stage workflow from Python: design, diagnose, fit, explore
thresholds, bootstrap; console lines on sys.stdout, results as plain
Python objects and numpy arrays."""
import numpy as np
import pytest

import tessaron
from conftest import EXAMPLE_DATA

pd = pytest.importorskip("pandas")


def reliability_point(x, lower, target=0.9):
    """The a90/95 rule written out: running maximum, first crossing, linear
    interpolation; nan when the target is never reached."""
    m = np.maximum.accumulate(lower)
    if m.max() < target:
        return float("nan")
    if target < m[0]:
        return float(x[0])
    j = int(np.nonzero(m <= target)[0][-1])
    if m[j] == target or j == len(x) - 1:
        return float(x[j])
    return float(x[j] + (target - m[j]) * (x[j + 1] - x[j]) / (m[j + 1] - m[j]))


@pytest.fixture(scope="module")
def fitted():
    """A study of the example data, fitted once for the tests below."""
    study = tessaron.SimulationStudy()
    study.add_data(pd.read_csv(EXAMPLE_DATA / "flaw_simulation.csv"), outcome_col="Signal")
    result = study.pod("Length", 18.0, nuisance_col=["Angle"], n_boot=40, n_jobs=2)
    return study, result


def test_design_is_a_latin_hypercube_dataframe():
    design = tessaron.sampling.generate_lhs(5, {"Length": (0.0, 10.0), "Angle": (0.0, 60.0)}, seed=7)
    assert list(design.columns) == ["Length", "Angle"]
    assert list(design.index) == [0, 1, 2, 3, 4]
    # One point in each fifth of every range.
    assert sorted(np.floor(design["Length"].to_numpy() / 2.0).astype(int)) == [0, 1, 2, 3, 4]
    assert sorted(np.floor(design["Angle"].to_numpy() / 12.0).astype(int)) == [0, 1, 2, 3, 4]
    again = tessaron.sampling.generate_lhs(5, {"Length": (0.0, 10.0), "Angle": (0.0, 60.0)}, seed=7)
    pd.testing.assert_frame_equal(design, again)


def test_ingest_and_diagnose_print_their_lines_and_return_the_report(flaw_df, capsys):
    study = tessaron.SimulationStudy()
    study.add_data(flaw_df, outcome_col="Signal")
    assert study.inputs == ["Length", "Angle", "Roughness"] and study.outcome == "Signal"
    report = study.diagnose()
    out = capsys.readouterr().out.splitlines()
    assert out == ["Data initialized/overwritten. Total rows: 200", "Running validation...",
                   "Validation passed. 200 valid rows ready.", "Checking sample sufficiency..."]
    assert list(report.columns) == ["Test", "Variable", "Metric", "Value", "Threshold", "Pass"]
    assert list(report["Test"]) == ["Input Coverage"] * 3 + ["Model Fit (CV)"] + ["Bootstrap Convergence"] * 2
    assert list(report["Metric"]) == ["Max Gap Ratio"] * 3 + ["Mean R2 Score", "Avg CV (Rel Std Dev)",
                                                              "Max CV (Rel Std Dev)"]
    assert list(report["Threshold"]) == ["< 0.20", "< 0.20", "< 0.20", "> 0.50", "< 0.15", "< 0.30"]
    assert report["Pass"].dtype == bool
    # The coverage metric recomputed from the data: largest gap / range, 4 decimals.
    for name, value in zip(["Length", "Angle", "Roughness"], report["Value"][:3]):
        v = np.sort(flaw_df[name].to_numpy())
        assert value == pytest.approx(round(np.diff(v).max() / (v[-1] - v[0]), 4), abs=1e-12)
    pd.testing.assert_frame_equal(study.sufficiency_results, report)


def test_pod_prints_its_protocol_and_returns_the_documented_record(fitted, flaw_df, capsys):
    study, first = fitted
    # A second identical call answers from the caches: its lines show it.
    result = study.pod("Length", 18.0, nuisance_col=["Angle"], n_boot=0)
    out = capsys.readouterr().out.splitlines()
    median = float(np.median(flaw_df["Roughness"]))
    assert out == [
        "--- Starting Reliability Analysis (PoIs: ['Length'] - Nuisance: ['Angle']) ---",
        f"-> Slicing surface at: {{'Roughness': {median!r}}}",
        "1. Loading surrogate models from cache (Cache Hit)...",
        out[3],
        "2. Loading Variance Model, Distribution & Sobol from cache (Cache Hit)...",
        f"   -> Smoothing Bandwidth: {result['bandwidth']:.4f}",
        f"   -> Selected Distribution: {result['dist_info']['name']}",
        "3. Loading PoD Curve from Individual Cache (Layer 3 Hit)...",
        "4. Skipping Bootstrap (n_boot=0)...",
        "--- Analysis Complete ---",
    ]
    model = result["mean_model"]
    if model.model_type_ == "Polynomial":
        assert out[3] == f"-> Selected Model: Polynomial (Degree {model.model_params_})"
    else:
        assert out[3] == "-> Selected Model: Kriging (Gaussian Process)"

    assert list(first) == ["poi_cols", "nuisance_cols", "slice_values", "threshold", "n_boot", "bound", "a50", "a90", "a90_95",
                           "a90_95_calibrated", "calibrated_level", "calibrated_factor", "calibration", "X", "y",
                           "X_eval", "poi_grids", "mean_model", "equation", "bandwidth", "residuals", "dist_info",
                           "sobol_indices", "curves"]
    # Without the calibrated bound its fields are empty.
    assert np.isnan(first["a90_95_calibrated"]) and first["calibration"] is None
    assert first["poi_cols"] == ["Length"] and first["nuisance_cols"] == ["Angle"]
    assert first["slice_values"] == {"Roughness": median}
    assert first["threshold"] == 18.0 and first["n_boot"] == 40
    assert isinstance(first["X"], np.ndarray) and first["X"].shape == (200, 3)
    np.testing.assert_array_equal(first["X"], flaw_df[["Length", "Angle", "Roughness"]].to_numpy())
    np.testing.assert_array_equal(first["y"], flaw_df["Signal"].to_numpy())
    assert first["X_eval"].shape == (100, 1)
    np.testing.assert_allclose(first["X_eval"][:, 0], np.linspace(flaw_df["Length"].min(), flaw_df["Length"].max(), 100))
    assert list(first["curves"]) == ["mean_response", "pod", "ci_lower", "ci_upper"]
    lower, upper = first["curves"]["ci_lower"], first["curves"]["ci_upper"]
    assert lower.shape == upper.shape == (100,)
    assert np.all(lower <= upper)
    expected = reliability_point(first["X_eval"][:, 0], lower)
    if np.isnan(expected):
        assert np.isnan(first["a90_95"])
    else:
        assert first["a90_95"] == pytest.approx(expected, rel=1e-12)
    # The residuals are the outcome minus the model's own prediction.
    np.testing.assert_allclose(first["residuals"], first["y"] - model.predict(first["X"]), atol=1e-9)
    assert list(first["sobol_indices"]) == ["Length", "Angle", "Roughness"]
    assert first["dist_info"]["name"] in {"norm", "gumbel_r", "gumbel_l", "logistic", "laplace", "t"}
    # Model keys are (family, degree) tuples, in candidate order.
    keys = list(study.cv_scores_cache)
    assert keys[:10] == [("Polynomial", d) for d in range(1, 11)] and keys[10] == ("Kriging", None)
    assert study.cv_winner_key == min(keys, key=lambda k: study.cv_scores_cache[k])
    np.testing.assert_array_equal(study.pod_results["curves"]["pod"], result["curves"]["pod"])


def test_threshold_spectrum_answers_thresholds_by_interpolation(fitted):
    study, _ = fitted
    spectrum = study.compute_pod_spectrum("Length", nuisance_col="Angle")
    assert list(spectrum) == ["thresholds", "pod_matrix", "mean_curve"]
    t = spectrum["thresholds"]
    y = study.clean_data["Signal"].to_numpy()
    np.testing.assert_allclose(t, np.linspace(y.min(), y.max(), 100))
    assert spectrum["pod_matrix"].shape == (100, 100)
    # Below the smallest threshold every grid point takes the first column.
    below = study.pod("Length", float(t[0]) - 1.0, nuisance_cols=["Angle"], n_boot=0)
    np.testing.assert_allclose(below["curves"]["pod"], spectrum["pod_matrix"][:, 0])
    assert len(study.threshold_spectrum_cache) == 1


def test_refine_and_summary_and_slices(fitted):
    study, _ = fitted
    assert study.get_unassigned_parameters(["Length"], ["Angle"]) == ["Roughness"]
    summary = study.get_data_summary("Angle")
    a = study.clean_data["Angle"].to_numpy()
    assert summary == {"min": a.min(), "median": float(np.median(a)), "max": a.max()}
    assert study.get_data_summary("Nope") == {"min": None, "median": None, "max": None}
    moved = study.update_slice({"Roughness": 2.0})
    assert moved["slice_values"] == {"Roughness": 2.0}
    assert study.estimate_compute_time("polynomial", 1000, 1, 1) == pytest.approx(
        (0.001 * 2 + 0.08) * 1000 / 1 + 0.5)


def test_visualise_writes_the_pngs_and_keeps_the_figures(fitted, tmp_path, capsys):
    study, _ = fitted
    prefix = tmp_path / "run1"
    study.visualise(show=False, save_path=str(prefix))
    assert capsys.readouterr().out == f"Plots saved to {prefix}_*.png\n"
    for suffix in ["_model_selection.png", "_signal.png", "_pod.png"]:
        data = (tmp_path / f"run1{suffix}").read_bytes()
        assert data[:8] == b"\x89PNG\r\n\x1a\n"
    assert list(study.plots) == ["model_selection", "signal_model", "pod_curve"]
    png = study.plots["pod_curve"]._repr_png_()
    assert png[:8] == b"\x89PNG\r\n\x1a\n"
    assert study.plots["pod_curve"].to_png(dpi=50) != png


def test_two_pois_give_a_surface(fitted):
    study, _ = fitted
    r = study.pod(["Length", "Angle"], 18.0, n_boot=0)
    assert r["X_eval"].shape == (900, 2)
    assert [g.shape for g in r["poi_grids"]] == [(30,), (30,)]
    assert np.isnan(r["a90_95"])


def test_linear_analysis(fitted, tmp_path):
    study, _ = fitted
    r = study.linear_pod("Length", 18.0, n_boot=50, seed=1)
    x, y = r["X"], r["y"]
    slope, intercept = np.polyfit(x, y, 1)
    assert r["model"].slope == pytest.approx(slope, rel=1e-9)
    assert r["model"].intercept == pytest.approx(intercept, rel=1e-9)
    resid = y - (intercept + slope * x)
    assert r["tau"] == pytest.approx(np.sqrt(np.sum(resid ** 2) / (len(x) - 2)), rel=1e-9)
    study.visualise_linear(show=False, save_path=str(tmp_path / "lin"))
    assert (tmp_path / "lin_linear_signal.png").exists() and (tmp_path / "lin_linear_pod.png").exists()
    assert list(study.linear_plots) == ["signal_model", "pod_curve"]

"""The module functions from Python, against hand-computed values."""
import math

import numpy as np
import pytest

import tessaron
from tessaron import ahat, diagnostics, integration, plotting, pod

pd = pytest.importorskip("pandas")


@pytest.mark.parametrize("lower, expected", [
    ([0.5, 0.95, 0.85, 0.97], 1 + 0.4 / 0.45),   # first crossing; the dip is ignored
    ([0.5, 0.9, 0.9, 0.95], 3.0),                 # last point where the running maximum equals the target
    ([0.93, 0.95, 0.96, 0.97], 1.0),              # starts above the target
    ([0.1, 0.5, 0.89, 0.8], math.nan),            # never reached
])
def test_reliability_point(lower, expected):
    got = pod.calculate_reliability_point([1.0, 2.0, 3.0, 4.0], lower)
    if math.isnan(expected):
        assert math.isnan(got)
    else:
        assert got == pytest.approx(expected, rel=1e-12)


def test_mean_models_recover_a_quadratic_and_write_its_equation():
    x = np.linspace(0.0, 4.0, 30)
    y = 1.5 - 2.0 * x + 0.25 * x ** 2
    models, scores, winner = pod.fit_all_robust_mean_models(x, y, max_degree=3)
    assert list(models) == [("Polynomial", 1), ("Polynomial", 2), ("Polynomial", 3), ("Kriging", None)]
    assert list(scores) == list(models)
    assert winner == ("Polynomial", 2)
    quad = models[("Polynomial", 2)]
    assert quad.model_type_ == "Polynomial" and quad.model_params_ == 2
    np.testing.assert_allclose(quad.predict(np.array([[1.0], [3.0]])), [1.5 - 2.0 + 0.25, 1.5 - 6.0 + 2.25], atol=1e-9)
    assert pod.generate_latex_equation(quad, ["a_1"], "Sig_dB") == r"Sig\_dB = 1.5 - 2 \cdot a\_1 + 0.25 \cdot a\_1^{2}"
    assert pod.generate_latex_equation(models[("Kriging", None)], ["a"]) == \
        "Equation not available for Kriging models (Gaussian Process)."
    assert models[("Kriging", None)].model_params_.keys() == {"constant", "length_scale", "noise_ratio"}


def test_local_std_is_the_kernel_weighted_mean_of_squared_residuals():
    X = np.array([[0.0], [1.0], [3.0]])
    r = np.array([1.0, -2.0, 0.5])
    h = 0.8
    at = np.array([[0.5], [2.0]])
    got = pod.predict_local_std(X, r, at, h)
    w = np.exp(-((at - X.T) ** 2) / (2 * h * h))
    np.testing.assert_allclose(got, np.sqrt((w * r ** 2).sum(axis=1) / w.sum(axis=1)), rtol=1e-9)


def test_pod_curve_at_known_points_follows_the_distribution():
    # A straight mean 2x, constant residual scatter 1: PoD(x) = 1 - Phi((t - 2x) / sigma).
    x = np.linspace(0.0, 5.0, 40)
    models, _, _ = pod.fit_all_robust_mean_models(x, 2.0 * x, max_degree=1)
    model = models[("Polynomial", 1)]
    residuals = np.where(np.arange(40) % 2 == 0, 1.0, -1.0)
    pod_values, mean = pod.compute_pod_curve([1.0, 2.5], model, x, residuals, 0.5, {"name": "norm", "params": [0.0, 1.0]}, 5.0)
    np.testing.assert_allclose(mean, [2.0, 5.0], atol=1e-9)
    sigma = pod.predict_local_std(x, residuals, [1.0, 2.5], 0.5)
    phi = lambda z: 0.5 * math.erfc(-z / math.sqrt(2))
    np.testing.assert_allclose(pod_values, [1 - phi((5.0 - 2.0) / sigma[0]), 0.5], atol=1e-9)
    # The integration with no nuisance gives the same curve.
    pod2, _ = integration.compute_multi_dim_pod(np.array([[1.0], [2.5]]), {}, model, x, residuals, 0.5,
                                                {"name": "norm", "params": [0.0, 1.0]}, 5.0)
    np.testing.assert_allclose(pod2, pod_values, atol=1e-9)
    matrix, _ = integration.compute_multi_dim_pod(np.array([[1.0], [2.5]]), {}, model, x, residuals, 0.5,
                                                  {"name": "norm", "params": [0.0, 1.0]}, [5.0, 6.0])
    assert matrix.shape == (2, 2)
    np.testing.assert_allclose(matrix[:, 0], pod_values, atol=1e-9)


def test_linear_analysis_functions():
    a = np.array([1.0, 2.0, 3.0, 4.0, 5.0])
    ahat_values = np.array([3.1, 4.9, 7.2, 8.8, 11.0])
    model, tau = ahat.fit_linear_a_hat_model(a, ahat_values)
    slope, intercept = np.polyfit(a, ahat_values, 1)
    assert model.slope == pytest.approx(slope) and model.intercept == pytest.approx(intercept)
    e = ahat_values - (intercept + slope * a)
    assert tau == pytest.approx(math.sqrt((e ** 2).sum() / 3))
    at_threshold = (7.0 - intercept) / slope
    p, mean = ahat.compute_linear_pod_curve([at_threshold], model, tau, 7.0)
    assert p[0] == pytest.approx(0.5) and mean[0] == pytest.approx(7.0)
    lower, upper = ahat.bootstrap_linear_pod_ci(a, ahat_values, np.linspace(1, 5, 9), 7.0, n_boot=200, seed=3)
    again = ahat.bootstrap_linear_pod_ci(a, ahat_values, np.linspace(1, 5, 9), 7.0, n_boot=200, seed=3)
    np.testing.assert_array_equal(lower, again[0])
    assert np.all(lower <= upper)


def test_coverage_record_of_evenly_spaced_inputs():
    records = diagnostics._check_input_coverage({"x": list(range(10)), "y": [0.0] * 10}, ["x"])
    assert records == {"x": {"min": 0.0, "max": 9.0, "max_gap_ratio": round(1 / 9, 4), "sufficient_coverage": True}}


def test_plot_functions_return_drawing_areas_whose_figure_renders():
    x = np.linspace(0, 1, 20)
    ax = plotting.plot_pod_curve(x, x, ci_lower=x - 0.1, ci_upper=x + 0.1, poi_name="Length")
    assert ax._repr_png_()[:8] == b"\x89PNG\r\n\x1a\n"
    assert ax.figure.to_png()[:8] == b"\x89PNG\r\n\x1a\n"
    # Drawing on a given area reuses its figure.
    ax2 = plotting.plot_signal_model(x, x, x, x, 0.5, ax=ax)
    assert ax2.figure.to_png() is not None
    chart = pod.plot_model_selection({("Polynomial", 1): 2.0, ("Polynomial", 2): 1.0, ("Kriging", None): 1.5})
    assert chart.width == 10 and chart.height == 5.5
    svg = chart.to_svg()
    assert svg.lstrip().startswith("<?xml") or "<svg" in svg

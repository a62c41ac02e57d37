"""Classical PoD from inspection trials, from Python, against values
computed here independently."""
import math

import numpy as np
import pytest

from tessaron import trials


def test_demonstration_by_clopper_pearson():
    assert trials.clopper_pearson_lower(29, 29) == pytest.approx(0.05 ** (1 / 29), rel=1e-12)
    assert trials.zero_miss_trials(0.9) == 29
    with pytest.raises(ValueError):
        trials.clopper_pearson_lower(5, 4)


def test_uncensored_signal_response_is_the_least_squares_line():
    a = np.array([1.0, 2.0, 3.0, 4.0, 5.0, 6.0])
    s = np.array([2.1, 3.9, 6.2, 7.8, 10.1, 12.0])
    fit = trials.fit_signal_response(a, s)
    slope, intercept = np.polyfit(a, s, 1)
    e = s - (intercept + slope * a)
    assert fit.beta1 == pytest.approx(slope, rel=1e-10) and fit.beta0 == pytest.approx(intercept, rel=1e-10)
    assert fit.tau == pytest.approx(math.sqrt((e ** 2).sum() / 6), rel=1e-10)
    assert fit.tau_unbiased == pytest.approx(math.sqrt((e ** 2).sum() / 4), rel=1e-10)
    assert fit.n == 6 and fit.n_left == 0 and fit.covariance.shape == (3, 3)
    # The PoD at the size whose mean signal is the decision threshold is one half.
    model = trials.signal_response_pod(fit, 7.0)
    assert model.pod([(7.0 - intercept) / slope])[0] == pytest.approx(0.5, abs=1e-9)
    r = trials.analyse_signal_response(a, s, 7.0)
    assert list(r) == ["fit", "model", "points", "curve"]
    assert r["points"]["a50"] == pytest.approx((7.0 - intercept) / slope, rel=1e-9)
    assert r["curve"]["size"].shape == (100,)


def test_hit_miss_matches_an_independent_logistic_fit():
    a = np.array([0.5, 0.8, 1.0, 1.2, 1.5, 1.7, 2.0, 2.2, 2.5, 2.8, 3.0, 3.5, 4.0, 4.5])
    h = np.array([0, 0, 0, 1, 0, 0, 1, 0, 1, 1, 1, 1, 1, 1], dtype=float)
    fit = trials.fit_hit_miss(a, h)
    # Newton's method for the logistic likelihood, written out.
    X = np.column_stack([np.ones_like(a), a])
    beta = np.zeros(2)
    for _ in range(50):
        p = 1 / (1 + np.exp(-X @ beta))
        W = p * (1 - p)
        beta = beta + np.linalg.solve(X.T @ (X * W[:, None]), X.T @ (h - p))
    assert fit.beta0 == pytest.approx(beta[0], rel=1e-7) and fit.beta1 == pytest.approx(beta[1], rel=1e-7)
    r = trials.analyse_hit_miss(a, h, bound="wald")
    assert r["a50"] == pytest.approx(-beta[0] / beta[1], rel=1e-7)
    assert r["bound"] == "wald" and r["a90_95"] == r["a90_95_wald"]
    ax = trials.plot_hit_miss(a, h, r["curve"])
    assert ax.figure.to_png()[:8] == b"\x89PNG\r\n\x1a\n"
    with pytest.raises(ValueError):
        trials.fit_hit_miss(a, h, link="nope")

"""The package's top level and the names of its modules."""
import time

import pytest

import tessaron


def test_version_and_public_names_in_order():
    assert tessaron.__version__ == "0.20.5"
    # The documented names first, in their order; then the trials module,
    # the error classes and the figure types.
    assert tessaron.__all__ == ["SimulationStudy", "tz_ui", "pod", "diagnostics", "adaptive", "sampling",
                                "plotting", "integration", "executors", "ahat", "trials", "ValidationError",
                                "ProjectError", "Figure", "Axes", "Figures"]
    for name in tessaron.__all__:
        assert hasattr(tessaron, name), name


@pytest.mark.parametrize("module, names", [
    ("diagnostics", ["validate_simulation", "sample_sufficiency", "_check_input_coverage", "_check_model_fit",
                     "_check_bootstrap_convergence", "ValidationError"]),
    ("sampling", ["generate_lhs"]),
    ("adaptive", ["generate_targeted_samples", "run_adaptive_search", "_fill_gaps", "_sample_uncertainty",
                  "_filter_by_graveyard", "_validate_executor_output"]),
    ("executors", ["Executor", "FunctionExecutor", "CLIExecutor", "MatlabExecutor"]),
    ("pod", ["MeanModel", "fit_all_robust_mean_models", "generate_latex_equation", "predict_local_std",
             "optimise_bandwidth", "fit_variance_model", "infer_best_distribution", "bootstrap_pod_ci",
             "calculate_reliability_point", "calculate_sobol_indices", "compute_pod_curve", "plot_model_selection"]),
    ("integration", ["compute_multi_dim_pod"]),
    ("ahat", ["fit_linear_a_hat_model", "compute_linear_pod_curve", "bootstrap_linear_pod_ci",
              "plot_linear_signal_model", "LinearModel"]),
    ("plotting", ["plot_signal_model", "plot_pod_curve", "plot_pod_surface", "plot_signal_surface", "Figure", "Axes"]),
])
def test_modules_hold_their_documented_names(module, names):
    mod = getattr(tessaron, module)
    for name in names:
        assert callable(getattr(mod, name)), f"{module}.{name}"
    # The submodules import on their own as well.
    __import__(f"tessaron.{module}")


def test_study_operations_exist():
    study = tessaron.SimulationStudy()
    for name in ["add_data", "get_unassigned_parameters", "get_data_summary", "diagnose", "refine", "optimise",
                 "compute_pod_spectrum", "estimate_compute_time", "pod", "update_slice", "visualise", "linear_pod",
                 "visualise_linear", "_clear_caches", "_validate"]:
        assert callable(getattr(study, name)), name
    assert study.inputs == [] and study.outcome == ""
    assert study.pod_results is None
    assert study.linear_pod_results == {} and study.plots == {} and study.models_cache == {}
    assert study.cv_winner_key is None


def test_tz_ui_reports_both_places_when_the_launcher_is_absent(tmp_path, capsys, monkeypatch):
    # A copy of the package whose folder has no launcher near it.
    pkg = tmp_path / "a" / "b" / "tessaron"
    monkeypatch.setattr(tessaron, "__file__", str(pkg / "__init__.py"))
    tessaron.tz_ui()
    lines = capsys.readouterr().out.splitlines()
    assert lines[0] == "❌ Critical Error: Could not find 'run_app'."
    first = str(pkg / "app" / "run_app")
    second = str(tmp_path / "a" / "app" / "run_app")
    assert lines[1] == f"   Searched in: ['{first}', '{second}']"


def test_tz_ui_starts_the_launcher_beside_the_package_in_its_own_folder(tmp_path, capsys, monkeypatch):
    pkg = tmp_path / "tessaron"
    app = pkg / "app"
    app.mkdir(parents=True)
    launcher = app / "run_app"
    launcher.write_text("#!/bin/sh\npwd > started.txt\n")
    launcher.chmod(0o755)
    monkeypatch.setattr(tessaron, "__file__", str(pkg / "__init__.py"))
    tessaron.tz_ui()
    assert capsys.readouterr().out == f"🚀 Launching Tessaron GUI from: {launcher}\n"
    marker = app / "started.txt"
    for _ in range(200):
        if marker.exists() and marker.read_text():
            break
        time.sleep(0.05)
    assert marker.read_text().strip() == str(app)

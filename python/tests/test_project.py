"""Project files from Python: save and open keep every result; unusable
files raise tessaron.ProjectError, an OSError naming the file."""
import numpy as np
import pytest

import tessaron
from conftest import smooth_columns


def test_save_and_open_keep_the_results(tmp_path):
    study = tessaron.SimulationStudy()
    study.add_data(smooth_columns(), outcome_col="Signal")
    result = study.pod("Length", 15.0, nuisance_col=["Angle"], n_boot=20, seed=2, verbose=False)
    path = tmp_path / "study.tessaron"
    study.save(path)

    reopened = tessaron.SimulationStudy.open(str(path))
    assert isinstance(reopened, tessaron.SimulationStudy)
    assert reopened.inputs == study.inputs and reopened.outcome == "Signal"
    again = reopened.pod_results
    for key in ("a90_95", "a90", "a50", "threshold", "bandwidth"):
        assert again[key] == result[key] or (np.isnan(again[key]) and np.isnan(result[key])), key
    for key in ("pod", "ci_lower", "ci_upper", "mean_response"):
        np.testing.assert_array_equal(again["curves"][key], result["curves"][key])
    # Figures are drawn again from the stored results.
    assert "pod_curve" in reopened.visualise(show=False)


@pytest.mark.parametrize("content, message", [
    (b"", "the file is empty"),
    (b"Length,Signal\n1,2\n", "is not a Tessaron project"),
])
def test_unusable_files_raise_project_error(tmp_path, content, message):
    path = tmp_path / "bad.tessaron"
    path.write_bytes(content)
    with pytest.raises(tessaron.ProjectError, match=message) as caught:
        tessaron.SimulationStudy.open(path)
    assert isinstance(caught.value, OSError)
    assert str(path) in str(caught.value)


def test_save_into_a_missing_folder_raises_project_error(tmp_path):
    study = tessaron.SimulationStudy()
    study.add_data(smooth_columns(), outcome_col="Signal")
    with pytest.raises(tessaron.ProjectError, match="does not exist"):
        study.save(tmp_path / "absent" / "study.tessaron")

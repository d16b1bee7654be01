"""Student's t and chi-square quantiles against closed forms and tables."""
import pytest

from rizizadi_morvane.distributions import student_quantile


@pytest.mark.parametrize("probability, dof, expected", [
    (0.9, 2, 1.885618083), (0.9, 6, 1.439755747), (0.9, 30, 1.310415025),
    (0.995, 1, 63.65674116), (0.9995, 2, 31.59905453), (0.975, 3, 3.182446305),
])
def test_student_quantile(probability, dof, expected):
    # Student's t quantiles from their closed forms (1 and 2 degrees of freedom) and tables;
    # those beyond 60 were once cut off there.
    assert student_quantile(probability, dof) == pytest.approx(expected, rel=1e-8)

"""Whole runs: results independent of the number of threads, and disjoint
selections that are reproducible, disjoint and maximal."""

import re

import numpy as np
import pytest

from korvane import hits


def random_run(nevents, seed, max_hits=9, keys=("H+", "C+", "N+")):
    rng = np.random.default_rng(seed)
    counts = rng.integers(0, max_hits + 1, nevents)
    offsets = np.concatenate([[0], np.cumsum(counts)])
    n = int(offsets[-1])
    mask = rng.random((n, len(keys))) < 0.6
    results = rng.normal(0.0, 5.0, (n, len(keys), 4))
    results[rng.random(results.shape) < 0.01] = np.nan
    flag = rng.integers(-5, 100, n).astype(np.int32)
    return hits.Hits(
        offsets,
        np.arange(n, dtype=float),
        np.zeros(n),
        np.zeros(n),
        results,
        mask,
        keys,
        flag,
        flag_mask=rng.random(n) < 0.5,
    )


@pytest.fixture(scope="module")
def run():
    return random_run(400, seed=11)


@pytest.fixture(scope="module")
def big_run():
    # Large enough that every pass is worth more than one thread.
    return random_run(8000, seed=13)


def same(a, b, names):
    for name in names:
        x, y = getattr(a, name), getattr(b, name)
        assert x.dtype == y.dtype and x.shape == y.shape and x.tobytes() == y.tobytes(), name


@pytest.mark.parametrize(
    "r, white_list, choice_white_list",
    [(1, None, None), (3, None, None), (3, {"C+"}, None), (2, None, {"H+,C+", "N+,N+"})],
)
def test_results_do_not_depend_on_the_thread_count(big_run, r, white_list, choice_white_list):
    run = big_run
    ref = hits.best(run, r, white_list, choice_white_list, threads=1)
    assert len(ref) > 0
    for threads in (2, 3, 7):
        same(
            ref,
            hits.best(run, r, white_list, choice_white_list, threads=threads),
            ("event", "members", "flag", "flag_mask", "choice", "sums"),
        )
    c1 = hits.combinations(run, r, white_list, threads=1)
    c3 = hits.combinations(run, r, white_list, threads=3)
    same(c1, c3, ("event", "members", "flag", "flag_mask", "row_offsets", "choices", "sums"))
    same(
        hits.min_sqsum(c1, choice_white_list, threads=1),
        hits.min_sqsum(c3, choice_white_list, threads=3),
        ("event", "members", "flag", "flag_mask", "choice", "sums"),
    )
    b = hits.best(run, r, white_list, choice_white_list)
    for threads in (1, 2, 5):
        assert (
            hits.disjoint(b, seed=3, threads=threads).tobytes()
            == hits.disjoint(b, seed=3).tobytes()
        )


def check_disjoint_and_maximal(b, keep):
    for e in np.unique(b.event):
        rows = np.flatnonzero(b.event == e)
        kept = [set(b.members[i]) for i in rows if keep[i]]
        taken = set().union(*kept) if kept else set()
        assert sum(len(k) for k in kept) == len(taken), "kept rows share a hit"
        for i in rows:
            if not keep[i]:
                assert set(b.members[i]) & taken, "a dropped row could have been kept"


@pytest.mark.parametrize("r", [1, 2, 3])
def test_disjoint_is_disjoint_and_maximal(run, r):
    b = hits.best(run, r)
    for seed in (0, 1, 2**64 - 1):
        keep = hits.disjoint(b, seed)
        assert keep.dtype == bool and keep.shape == (len(b),)
        check_disjoint_and_maximal(b, keep)
        if r == 1:
            assert keep.all()


def four_hits():
    n = 4
    return hits.Hits(
        [0, n, 2 * n],
        np.arange(2 * n, dtype=float),
        np.zeros(2 * n),
        np.zeros(2 * n),
        np.ones((2 * n, 1, 4)),
        np.ones((2 * n, 1), bool),
        ("p",),
    )


# Fixed masks: a change of the random streams or of the range mapping shows.
GOLDEN = {
    0: "001100010010",
    1: "001100001100",
    12345: "100001001100",
}


@pytest.mark.parametrize("seed", sorted(GOLDEN))
def test_seeded_masks_are_fixed(seed):
    b = hits.best(four_hits(), 2)
    keep = hits.disjoint(b, seed)
    assert "".join("1" if k else "0" for k in keep) == GOLDEN[seed]
    # Two complementary pairs per event.
    assert keep.reshape(2, 6).sum(axis=1).tolist() == [2, 2]


def test_an_events_mask_does_not_depend_on_other_events():
    b = hits.best(four_hits(), 2)
    keep = hits.disjoint(b, 99)
    second = b[b.event == 1]
    assert hits.disjoint(second, 99).tolist() == keep[6:].tolist()
    assert b[keep].members.shape == (4, 2)


def test_each_of_three_overlapping_pairs_survives_a_third_of_the_time():
    h = hits.Hits(
        [0, 3],
        np.arange(3.0),
        np.zeros(3),
        np.zeros(3),
        np.ones((3, 1, 4)),
        np.ones((3, 1), bool),
        ("p",),
    )
    b = hits.best(h, 2)
    wins = np.zeros(3)
    for seed in range(3000):
        keep = hits.disjoint(b, seed)
        assert keep.sum() == 1
        wins += keep
    assert np.all(np.abs(wins / 3000 - 1 / 3) < 0.04)


def test_without_a_seed_masks_vary_but_stay_maximal():
    b = hits.best(random_run(50, seed=5), 2)
    masks = {hits.disjoint(b).tobytes() for _ in range(5)}
    assert len(masks) > 1
    check_disjoint_and_maximal(b, hits.disjoint(b))


def test_disjoint_refuses_rows_out_of_event_order():
    b = hits.best(four_hits(), 2)
    with pytest.raises(ValueError, match=r"event must not decrease: event\[1\] = 0 after 1"):
        hits.disjoint(b[np.array([6, 0])])


def greedy(b, scores):
    """Plain greedy over each event's rows in ascending score (distinct scores)."""
    keep = np.zeros(len(b), bool)
    for e in np.unique(b.event):
        rows = np.flatnonzero(b.event == e)
        taken = set()
        for i in rows[np.argsort(scores[rows], kind="stable")]:
            if not taken & set(b.members[i]):
                keep[i] = True
                taken |= set(b.members[i])
    return keep


@pytest.mark.parametrize("r", [2, 3])
def test_ordered_disjoint_equals_a_plain_greedy_visit(run, r):
    b = hits.best(run, r)
    rng = np.random.default_rng(r)
    scores = rng.random(len(b))  # distinct: the seed plays no part
    nan = rng.random(len(b)) < 0.1
    scores[nan] = np.nan
    want = greedy(b, np.where(nan, np.inf, scores))
    for seed, threads in [(0, 1), (5, 3)]:
        keep = hits.disjoint(b, seed, order=scores, threads=threads)
        check_disjoint_and_maximal(b, keep)
        # Rows of NaN score come last, in the seeded order: every decision
        # on a row with a number is the greedy one.
        assert keep[~nan].tolist() == want[~nan].tolist()
    # b.sqsum is |sum p|**2 of the kept choice; its order keeps smaller sums
    keep = hits.disjoint(b, 1, order=b.sqsum)
    check_disjoint_and_maximal(b, keep)
    assert np.nanmean(b.sqsum[keep]) < np.nanmean(b.sqsum)


def test_equal_scores_keep_the_seeded_random_order():
    b = hits.best(four_hits(), 2)
    for seed in sorted(GOLDEN):
        assert hits.disjoint(b, seed, order=np.zeros(len(b))).tolist() == (
            hits.disjoint(b, seed).tolist()
        )


@pytest.mark.parametrize(
    "order, error, message",
    [
        (np.zeros(3), ValueError, "order must have the shape (rows,) = (12,), got (3,)"),
        (np.array(["a"] * 12), TypeError, "order must be a real numeric array"),
    ],
)
def test_bad_order(order, error, message):
    b = hits.best(four_hits(), 2)
    with pytest.raises(error, match=re.escape(message)):
        hits.disjoint(b, 1, order=order)

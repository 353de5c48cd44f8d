"""The lab: every engine configuration, trial and results folder of ZEV's
fuzzing runs and benches, driven by scripts/lab.py."""

# The benches' Slurm backend (scripts/zevlab/slurm.py): what it reads of
# Slurm's commands and the record it makes of each way a task ends, through
# stand-ins of those commands; and a bench through a cluster of one node of
# its own (scripts/slurm_cluster.sh), against the same bench run locally,
# which must leave no process and no file behind. Debian's interpreter, the
# one the scripts run.
find_program(ZEV_SLURM_PYTHON python3 PATHS /usr/bin NO_DEFAULT_PATH)
if(NOT ZEV_SLURM_PYTHON)
  find_program(ZEV_SLURM_PYTHON python3)
endif()
if(ZEV_SLURM_PYTHON)
  add_test(NAME slurm.backend COMMAND ${ZEV_SLURM_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/slurm/backend_test.py)
  set_tests_properties(slurm.backend PROPERTIES TIMEOUT 60 LABELS quick)
  add_test(NAME slurm.cluster_bench
           COMMAND ${ZEV_SLURM_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/slurm/cluster_test.py)
  set_tests_properties(slurm.cluster_bench PROPERTIES TIMEOUT 180 SKIP_RETURN_CODE 77 LABELS infra)
endif()

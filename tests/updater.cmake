# End-to-end tests of the updater binary (label "updater"). They make their
# archives with the real upq and qbdiff tools and make-update.
vlm_require_targets(updater upq qbdiff)

add_library(vlm_updater_harness STATIC updater_harness.cc)
target_include_directories(vlm_updater_harness PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(vlm_updater_harness PUBLIC GTest::gtest)
target_compile_options(vlm_updater_harness PRIVATE ${VLM_WARNINGS})
target_compile_definitions(vlm_updater_harness PRIVATE
  VLM_UPDATER_BIN="$<TARGET_FILE:updater>"
  VLM_UPQ_BIN="$<TARGET_FILE:upq>"
  VLM_QBDIFF_BIN="$<TARGET_FILE:qbdiff>"
  VLM_MAKE_UPDATE="${PROJECT_BINARY_DIR}/tools/make-update")

vlm_test(updater_e2e_test SRCS updater_test.cc updater_safety_test.cc updater_lock_test.cc
         updater_record_test.cc
         DEPS vlm_updater_harness
         LABEL updater TIMEOUT 120)
add_dependencies(updater_e2e_test updater upq qbdiff vlm_slow_rename_shim)
target_compile_definitions(updater_e2e_test PRIVATE
  VLM_SLOW_RENAME_SHIM="$<TARGET_FILE:vlm_slow_rename_shim>")

# The progress window under Xvfb (the test starts its own server and skips
# when Xvfb is missing). It keeps one screenshot under the build tree.
pkg_check_modules(X11 REQUIRED IMPORTED_TARGET x11)
pkg_check_modules(PIXBUF REQUIRED IMPORTED_TARGET gdk-pixbuf-2.0)
add_library(vlm_slow_rename_shim MODULE slow_rename_shim.c)
target_link_libraries(vlm_slow_rename_shim PRIVATE dl)
vlm_test(updater_window_test SRCS updater_window_test.cc
         DEPS vlm_updater_harness PkgConfig::X11 PkgConfig::PIXBUF LABEL updater TIMEOUT 60)
target_compile_definitions(updater_window_test PRIVATE
  VLM_SLOW_RENAME_SHIM="$<TARGET_FILE:vlm_slow_rename_shim>"
  VLM_WINDOW_SCREENSHOT="${CMAKE_CURRENT_BINARY_DIR}/updater-window.png"
  VLM_LSAN_SUPPRESSIONS="${CMAKE_CURRENT_SOURCE_DIR}/lsan-toolkit.supp")
add_dependencies(updater_window_test vlm_slow_rename_shim updater upq)

# Real data: two releases of an npm package, fetched once into tests/cache/.
add_test(NAME updater_realdata
         COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/updater_realdata.sh ${PROJECT_BINARY_DIR})
set_tests_properties(updater_realdata PROPERTIES LABELS updater TIMEOUT 600
                                                 SKIP_RETURN_CODE 77)

# The real updater killed, stopped and doubled at random moments.
# updater_stress restarts a killed run with the updater itself;
# updater_stress_browser restarts through tarvelin, the engine and a copy of
# the updater, as a user's machine does.
add_test(NAME updater_stress
         COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/updater_stress.sh ${PROJECT_BINARY_DIR} 6 150)
set_tests_properties(updater_stress PROPERTIES LABELS updater TIMEOUT 300
                                               ENVIRONMENT VLM_STRESS_RESTART=updater)
# tarvelin replaces malloc, so sanitizer builds have no tarvelin to restart.
if(NOT VLM_SANITIZE)
  add_test(NAME updater_stress_browser
           COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/updater_stress.sh ${PROJECT_BINARY_DIR} 6 150)
  set_tests_properties(updater_stress_browser PROPERTIES LABELS updater TIMEOUT 300)
endif()

# Installations that hold update-keys.pem: signed, tampered and unsigned
# archives, broken key files. Keys are made with libcrypto.
find_package(OpenSSL REQUIRED COMPONENTS Crypto)
# A shim changes update.upq at a chosen moment of the run, or fails the
# private copy of the archive.
add_library(vlm_archive_swap_shim MODULE archive_swap_shim.c)
target_link_libraries(vlm_archive_swap_shim PRIVATE dl)
vlm_test(updater_signature_test SRCS updater_signature_test.cc
         DEPS vlm_updater_harness OpenSSL::Crypto LABEL updater TIMEOUT 240)
add_dependencies(updater_signature_test updater upq qbdiff vlm_archive_swap_shim)
target_compile_definitions(updater_signature_test PRIVATE
  VLM_ARCHIVE_SWAP_SHIM="$<TARGET_FILE:vlm_archive_swap_shim>")

# Installations that hold update-policy.ini: downgrades, repeats, other
# channels and bare archives refused; broken and special policy files; a
# rerun after a crash (the shim kills the run at a chosen rename).
add_library(vlm_kill_after_rename_shim MODULE kill_after_rename_shim.c)
target_link_libraries(vlm_kill_after_rename_shim PRIVATE dl)
vlm_test(updater_policy_test SRCS updater_policy_test.cc
         DEPS vlm_updater_harness OpenSSL::Crypto LABEL updater TIMEOUT 240)
add_dependencies(updater_policy_test updater upq vlm_kill_after_rename_shim)
target_compile_definitions(updater_policy_test PRIVATE
  VLM_KILL_AFTER_RENAME_SHIM="$<TARGET_FILE:vlm_kill_after_rename_shim>")

# Sanitizer builds have no tarvelin (it replaces malloc): the restart through
# it runs in ordinary builds only.
if(NOT VLM_SANITIZE)
# Kill -9 and power loss at every point of an update (a sample by default;
# VLM_POWER_LOSS_FULL=1 for every point), then the restart through the real
# tarvelin, the example engine and a copy of the updater
# (docs/power-loss-model.md). The interrupted run is the updater's entry
# under the fault seam, in a forked child.
vlm_require_targets(tarvelin vlm_example_engine_v1 vlm_example_engine_v2)
add_library(vlm_fail_open_shim MODULE fail_open_shim.c)
target_link_libraries(vlm_fail_open_shim PRIVATE dl)
# One ctest test per scenario (they run in parallel); the model's own test
# runs as updater_power_loss_test. A scenario in VLM_POWER_LOSS_PENDING still
# finds states the updater does not survive and is registered disabled until
# it passes (run it with, e.g.,
# TMPDIR=/dev/shm build/tests/updater_power_loss_test --gtest_filter=PowerLossTest.NormalUpdate).
set(VLM_POWER_LOSS_SCENARIOS normal:NormalUpdate failing_restart:RestartThatFails
    staged_replace:StagedUpdateAndReplaceRequest interrupted_repair:InterruptedRepair)
set(VLM_POWER_LOSS_PENDING)
vlm_test(updater_power_loss_test SRCS updater_power_loss_test.cc
         DEPS vlm_updater_driver vlm_updater_fault LABEL updater TIMEOUT 120
         ENVIRONMENT TMPDIR=/dev/shm GTEST_FILTER=PowerLossModelTest.*)
foreach(scenario ${VLM_POWER_LOSS_SCENARIOS})
  string(REPLACE ":" ";" scenario "${scenario}")
  list(GET scenario 0 name)
  list(GET scenario 1 test_case)
  add_test(NAME updater_power_loss_${name} COMMAND updater_power_loss_test)
  set_tests_properties(updater_power_loss_${name} PROPERTIES LABELS updater TIMEOUT 900
    ENVIRONMENT "TMPDIR=/dev/shm;GTEST_FILTER=PowerLossTest.${test_case}")
  if(name IN_LIST VLM_POWER_LOSS_PENDING)
    set_tests_properties(updater_power_loss_${name} PROPERTIES DISABLED TRUE)
  endif()
endforeach()
target_link_options(updater_power_loss_test PRIVATE ${VLM_FAULT_LINK_OPTIONS})
target_compile_definitions(updater_power_loss_test PRIVATE
  VLM_TARVELIN_BIN="$<TARGET_FILE:tarvelin>"
  VLM_UPDATER_BIN="$<TARGET_FILE:updater>"
  VLM_ENGINE_V1="$<TARGET_FILE:vlm_example_engine_v1>"
  VLM_ENGINE_V2="$<TARGET_FILE:vlm_example_engine_v2>"
  VLM_UPDATER_INI="${PROJECT_SOURCE_DIR}/examples/updater.ini"
  VLM_UPDATER_PNG="${PROJECT_SOURCE_DIR}/examples/updater.png"
  VLM_UPQ_PATH="$<TARGET_FILE:upq>"
  VLM_QBDIFF_PATH="$<TARGET_FILE:qbdiff>"
  VLM_FAIL_OPEN_SHIM="$<TARGET_FILE:vlm_fail_open_shim>")
add_dependencies(updater_power_loss_test tarvelin updater upq qbdiff vlm_example_engine_v1
                 vlm_example_engine_v2 vlm_fail_open_shim)
endif()

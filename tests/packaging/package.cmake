# Checks of the built Debian packages, in the package build (make
# test-package): lintian, and the units in a booted container.
enable_testing()
add_test(NAME package_lintian
  COMMAND bash ${PROJECT_SOURCE_DIR}/tests/packaging/lint_packages.sh ${PROJECT_BINARY_DIR})
add_test(NAME package_boot
  COMMAND bash ${PROJECT_SOURCE_DIR}/tests/packaging/boot_units.sh ${PROJECT_SOURCE_DIR}
          ${PROJECT_BINARY_DIR})
set_tests_properties(package_lintian package_boot PROPERTIES LABELS package)
set_tests_properties(package_boot PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 600 RUN_SERIAL TRUE)

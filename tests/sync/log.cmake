tavro_test(log_test unit
  log_test.cpp
)
target_link_libraries(log_test PRIVATE sync tool platform)

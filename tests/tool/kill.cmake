tavro_test(kill_test unit
  kill_test.cpp
)
target_link_libraries(kill_test PRIVATE tool platform)

tavro_test(push_test unit
  ffmpeg_test.cpp
  sync_stream_test.cpp
)
target_link_libraries(push_test PRIVATE sync config tool platform OpenSSL::Crypto)

# Real FFmpeg pushing to a real nginx-rtmp station through the built agent.
# The agent takes every push on the machine for its own and listens on a
# fixed port, so these tests run alone.
add_executable(push_e2e_test ${PROJECT_SOURCE_DIR}/tests/e2e/push_e2e_test.cpp)
target_link_libraries(push_e2e_test PRIVATE sync config tool platform GTest::gtest_main GTest::gmock)
target_include_directories(push_e2e_test PRIVATE ${PROJECT_SOURCE_DIR}/tests)
target_compile_definitions(push_e2e_test PRIVATE
  TAVRO_SOURCE_DIR="${PROJECT_SOURCE_DIR}" TAVRO_BINARY_DIR="${PROJECT_BINARY_DIR}")
add_dependencies(push_e2e_test tavro)
gtest_discover_tests(push_e2e_test PROPERTIES LABELS e2e RUN_SERIAL TRUE DISCOVERY_TIMEOUT 60)
